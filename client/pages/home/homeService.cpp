/*
 * Runs the connect and disconnect flows behind the home screen and the tray. A line choice fetches
 * the group's lines, pings each in turn and keeps the fastest in a module-level Line that later
 * connects read. A connect checks that line and the country, then asks the line's server for a
 * peer through getwireguardtcp. It stores what a disconnect will need, composes a wg-quick text
 * and starts the plugin. A disconnect reads the stored peer back, removes it at the server and
 * stops the plugin. Both flows take turns on one process-wide queue, and the seams let tests
 * replace ping, its command and the plugin.
 */
#include "homeService.h"

#include "service/appSettings.h"
#include "service/clientLogging.h"
#include "service/httpsClient.h"
#include "service/navigator.h"
#include "service/stackTrace.h"
#include "service/storage.h"
#include "service/storageKeys.h"
#include "service/utils.h"
#include "wg_win_plugin.h"
#include "turnQueue.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>
#include <QCoroSignal>

#include <cmath>
#include <memory>

namespace mirel::homeService {

namespace {

// The provider name passed to every startVpn.
const QString kProvider = QStringLiteral("wg_win_plugin");

// Holds the chosen line; as a function-local static it is built on first use.
struct ModuleState {
    Line line;
};

ModuleState &state()
{
    static ModuleState s;
    return s;
}

// The road's flows take turns, first come, first served.
channels::TurnQueue &road()
{
    // Allocated and never freed, so no static destructor runs on it at exit even while a flow is
    // queued.
    static channels::TurnQueue *r = new channels::TurnQueue; // lives as long as the process
    return *r;
}

// A value from outside that goes into one line of the configuration text.
void checkOneLine(const QString &value, const char *what)
{
    if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')))
        throw std::runtime_error(std::string(what) + " holds a line break");
}

} // namespace

Line &line()
{
    return state().line;
}

WgWinPluginInterface &wgWinPlugin()
{
    // A test's plugin wins; otherwise the registered WireGuard instance is used.
    if (WgWinPluginInterface *p = pluginSeam().get())
        return *p;
    WireGuardPlugin::registerWith();
    return *WireGuardPlugin::instance();
}

HttpsClient &httpsClient()
{
    static HttpsClient client;
    return client;
}

Seam<PingFacility> &pingSeam()
{
    static Seam<PingFacility> s;
    return s;
}

Seam<QStringList> &pingCommandSeam()
{
    // The first element runs as the program; any others go before ping's own options, e.g. a
    // wrapper command and its arguments.
    static Seam<QStringList> s(QStringList{QStringLiteral("ping")});
    return s;
}

Seam<WgWinPluginInterface *> &pluginSeam()
{
    static Seam<WgWinPluginInterface *> s(nullptr);
    return s;
}

bool flowsPending()
{
    return road().pending();
}

QCoro::Task<void> initialize()
{
    try {
        co_await wgWinPlugin().initialize(QStringLiteral("Mirel"));
        qInfo().noquote() << "initialize success";
    } catch (const std::exception &e) {
        // Failures are printed with a stack trace and swallowed, so callers never see an
        // exception.
        qInfo().noquote() << QStringLiteral("failed to initialize: ") + QString::fromUtf8(e.what()) + '\n' + stackTrace();
    } catch (...) {
        qInfo().noquote() << QStringLiteral("failed to initialize: unknown error\n") + stackTrace();
    }
}

QCoro::Task<QList<Line>> getServers(QString userGroupId, QString country)
{
    JsonMap body{{"user_group_id", userGroupId},
                 {"line_type", AppSettings::current().lineType},
                 {"country", country}};
    const HttpReply reply = co_await httpsClient().post(QStringLiteral("/user/line/group/list"), body);
    // A failed request gives an empty list; a reply that is not a line list throws from fromJson.
    if (!reply)
        co_return QList<Line>{};
    co_return LineServerModel::fromJson(*reply).data;
}

std::optional<double> parsePingTime(const QByteArray &output)
{
    // Matches both "time=12.3 ms" and "time<1 ms"; only the first echo time in the output is used.
    static const QRegularExpression re(QStringLiteral("time[=<]\\s*([0-9]+(?:\\.[0-9]+)?)\\s*ms"));
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(output));
    if (!m.hasMatch())
        return std::nullopt;
    bool ok = false;
    // Traced: "time=25.7 ms" gives 25, "time<1 ms" gives 1.
    const double ms = m.captured(1).toDouble(&ok);
    if (!ok)
        return std::nullopt;
    // Whole milliseconds; the small epsilon keeps "25.000" from reading 24.
    return std::floor(ms + 1e-9);
}

QCoro::Task<std::optional<double>> systemPing(QString address)
{
    // The seam's list is copied, so takeFirst leaves the seam unchanged.
    QStringList argv = pingCommandSeam().get();
    // The options below ask for IPv4 only (-4), no name lookups (-n), one echo (-c 1), a 2 s wait
    // for it (-W 2) and TTL 255 (-t 255).
    const QString program = argv.takeFirst();
    // "--" keeps an address from the server from being read as an option.
    argv << QStringLiteral("-4") << QStringLiteral("-n") << QStringLiteral("-c") << QStringLiteral("1")
         << QStringLiteral("-W") << QStringLiteral("2") << QStringLiteral("-t") << QStringLiteral("255")
         << QStringLiteral("--") << address;

    auto proc = std::make_unique<QProcess>();
    // The C locale keeps ping's output in English, so parsePingTime's "time" and "ms" match.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
    proc->setProcessEnvironment(env);
    // Merges stderr into stdout, so readAll also sees any message ping prints.
    proc->setProcessChannelMode(QProcess::MergedChannels);
    proc->setProgram(program);
    proc->setArguments(argv);

    // Waits for the child by its state: a program that cannot start may fail
    // inside start() already, and then no later signal would come.
    proc->start();
    // Each wait lasts until a state change or the time left (at least 1 ms); the loop ends once
    // ping has exited or 6 s have passed.
    const QDeadlineTimer deadline(std::chrono::seconds(6)); // ping ends by itself after 2 s
    while (proc->state() != QProcess::NotRunning && !deadline.hasExpired()) {
        co_await qCoro(proc.get(), &QProcess::stateChanged,
                       std::chrono::milliseconds(qMax<qint64>(1, deadline.remainingTime())));
    }
    // Checked after the wait, so a start failure is caught here whether start() reported it at
    // once or later.
    if (proc->error() == QProcess::FailedToStart)
        throw PingUnavailable(QStringLiteral("cannot run %1: %2").arg(program, proc->errorString()).toStdString());
    const QByteArray out = proc->readAll();
    // Still running at the deadline: the child is killed and waited for up to 1 s, and the ping
    // counts as no answer.
    if (proc->state() != QProcess::NotRunning) {
        proc->kill();
        proc->waitForFinished(1000);
        co_return std::nullopt;
    }
    co_return parsePingTime(out);
}

QCoro::Task<Line> getServerline(QString userGroupId, QString country)
{
    const QList<Line> lines = co_await getServers(userGroupId, country);
    // Every address is checked before any ping, so a bad list throws with line() unchanged.
    for (const Line &l : lines) {
        if (!l.lineAddress)
            throw JsonTypeError("a line of the line list has no \"line_ip\"");
    }

    // An empty seam falls back to systemPing. A PingUnavailable from the ping leaves the loop and
    // the task, with line() unchanged.
    const PingFacility ping = pingSeam().get() ? pingSeam().get() : PingFacility(systemPing);
    std::optional<qsizetype> best;
    double bestValue = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const std::optional<double> value = co_await ping(*lines[i].lineAddress);
        if (!value)
            continue;
        // Strictly less keeps the earlier line on a tie: times none, 30, 30, 12 choose index 3;
        // times none, 30, 30 choose index 1.
        if (!best || *value < bestValue) {
            best = i;
            bestValue = *value;
        }
    }

    if (!best) {
        qInfo().noquote() << "ping err";
        // With no answers the first line is chosen; an empty list leaves the previous choice in
        // place and returns it.
        if (!lines.isEmpty())
            state().line = lines.first();
        // A copy: the task's return would otherwise move from the module's line.
        co_return Line(state().line);
    }
    state().line = lines[*best];
    const Line &chosen = state().line;
    qInfo().noquote() << QStringLiteral("selectedLine: %1, Ping: %2 ms, dns: %3")
                             .arg(*chosen.lineAddress, QString::number(bestValue, 'f', 1),
                                  chosen.dns ? *chosen.dns : QStringLiteral("null"));
    co_return Line(chosen);
}

QCoro::Task<bool> compareStopTime(UserInfoModel user)
{
    if (!user.stopTime)
        throw std::runtime_error("the user record has no \"stop_time\"");
    co_return Utils::compareStopTime(*user.stopTime);
}

Refusal refusal(const UserInfoModel &user)
{
    // The line check comes first, so with no line chosen the country is never compared.
    if (!line().lineAddress)
        return Refusal::noLine;
    if (user.country && *user.country == AppSettings::current().refusedCountry)
        return Refusal::refusedCountry;
    return Refusal::none;
}

QString refusalText(Refusal refusal)
{
    switch (refusal) {
    case Refusal::noLine:
        return QStringLiteral("智能选择最优线路中,稍后重试");
    case Refusal::refusedCountry:
        return QStringLiteral("本产品不支持该地区使用");
    default:
        return {};
    }
}

QCoro::Task<std::optional<bool>> membershipValid(UserInfoModel user, QMessageLogger::CategoryFunction log)
{
    // A missing stop time is answered with nothing and no log line; only a parse failure is
    // printed.
    if (!user.stopTime)
        co_return std::nullopt;
    try {
        co_return co_await compareStopTime(std::move(user));
    } catch (const std::exception &e) {
        qCInfo(log).noquote() << "cannot read the stop time:" << e.what();
        co_return std::nullopt;
    }
}

void connect(int state, const UserInfoModel &user, const QString &allowedIps, Toaster &toaster)
{
    // winConnect and winDisconnect are not awaited, so this returns while the flow waits for its
    // turn or runs.
    switch (connectionState(state)) {
    case ConnectionState::disconnected:
        if (const Refusal r = refusal(user); r != Refusal::none)
            toaster.show(refusalText(r));
        else
            winConnect(allowedIps);
        break;
    case ConnectionState::connected:
        winDisconnect();
        break;
    default:
        break;
    }
}

// Returns the tray's state as soon as a flow is started, not once the tunnel is up: connected
// after starting a connect; disconnected after a refusal, a disconnect or any other state.
int trayConnect(int state, const UserInfoModel &user, const QString &allowedIps, Navigator &router,
                const std::function<void(const QString &)> &notify)
{
    router.go(QStringLiteral("/home"));
    switch (connectionState(state)) {
    case ConnectionState::disconnected:
        if (const Refusal r = refusal(user); r != Refusal::none) {
            notify(refusalText(r));
            return stateCode(ConnectionState::disconnected);
        }
        winConnect(allowedIps);
        return stateCode(ConnectionState::connected);
    case ConnectionState::connected:
        winDisconnect();
        break;
    default:
        break;
    }
    return stateCode(ConnectionState::disconnected);
}

LineServerReply LineServerReply::parse(QStringList fields, const QString &host)
{
    if (fields.size() < minFields)
        throw std::runtime_error("the line server's reply has fewer than 9 fields");
    // The host is put in front of the endpoint field before fields is kept: host h and field 8 "p"
    // become "h:p". Fields 0, 4 and 6 are kept only in fields.
    fields[8] = host + QLatin1Char(':') + fields[8];
    LineServerReply r;
    r.peerId = fields[1];
    r.privateKey = fields[2];
    r.presharedKey = fields[3];
    r.serverPublicKey = fields[5];
    r.interfaceAddress = fields[7];
    r.endpoint = fields[8];
    r.fields = std::move(fields);
    return r;
}

QJsonArray LineServerReply::storedCopy() const
{
    QJsonArray kept;
    for (qsizetype i = 0; i < fields.size(); ++i)
        kept.append(i == 2 || i == 3 ? QString() : fields[i]);
    return kept;
}

QString composeConfig(const LineServerReply &r, const QString &dns, const QString &allowedIps)
{
    // MTU and keepalive come from the app settings; winConnect has already checked the other
    // values for line breaks.
    const AppSettings &s = AppSettings::current();
    QString text;
    text += QStringLiteral("[Interface]\n");
    text += QStringLiteral("PrivateKey = ") + r.privateKey + '\n';
    text += QStringLiteral("Address = ") + r.interfaceAddress + '\n';
    text += QStringLiteral("DNS = ") + dns + '\n';
    text += QStringLiteral("MTU = ") + QString::number(s.tunnelMtu) + '\n';
    text += '\n';
    text += QStringLiteral("[Peer]\n");
    text += QStringLiteral("PublicKey = ") + r.serverPublicKey + '\n';
    text += QStringLiteral("PresharedKey = ") + r.presharedKey + '\n';
    text += QStringLiteral("AllowedIPs = ") + allowedIps + '\n';
    text += QStringLiteral("Endpoint = ") + r.endpoint + '\n';
    text += QStringLiteral("PersistentKeepalive = ") + QString::number(s.keepalive) + '\n';
    return text;
}

QCoro::Task<void> winConnect(QString allowedIps)
{
    // Waits for the process-wide queue; the Turn stays in the coroutine frame until this flow
    // ends.
    channels::TurnQueue::Turn turn(road());
    co_await turn.wait();
    try {
        // A copy, so a new line choice during the awaits below cannot change this flow's address,
        // port or DNS.
        const Line chosen = line();
        if (!chosen.lineAddress || !chosen.port)
            throw std::runtime_error("no line with an address and a port");
        const QString address = *chosen.lineAddress;
        QStringList fields = co_await HttpsClient::getwireguardtcp(address, *chosen.port);
        qCDebug(lcConnect) << "line exchange answered";
        const LineServerReply reply = LineServerReply::parse(std::move(fields), address);
        // A line without DNS uses the settings' fallback.
        const QString dns = chosen.dns ? *chosen.dns : AppSettings::current().dnsFallback;
        for (const QString *field : {&reply.privateKey, &reply.presharedKey, &reply.serverPublicKey,
                                     &reply.interfaceAddress, &reply.endpoint})
            checkOneLine(*field, "a line-server field");
        checkOneLine(dns, "the line's DNS");
        checkOneLine(allowedIps, "the route list");

        // Stored before the plugin starts, so even a failed start leaves the peer that a later
        // disconnect removes.
        QSettings &store = Storage::store();
        store.setValue(storageKeys::serverarray,
                       QString::fromUtf8(QJsonDocument(reply.storedCopy()).toJson(QJsonDocument::Compact)));
        store.setValue(storageKeys::server_ip, address);
        store.setValue(storageKeys::serve_port, *chosen.port);

        co_await wgWinPlugin().startVpn(reply.endpoint, composeConfig(reply, dns, allowedIps), kProvider);
        qCDebug(lcConnect) << "plugin answered the start";
        qInfo().noquote() << "Connect success";
    } catch (...) {
        qInfo().noquote() << "Win Connect Fail";
    }
}

QCoro::Task<void> winDisconnect()
{
    channels::TurnQueue::Turn turn(road());
    co_await turn.wait();
    try {
        QSettings &store = Storage::store();
        // Missing keys read as "[]", an empty address and port 0; an empty array has no element 1,
        // so the peer check below throws.
        const QString array = store.value(storageKeys::serverarray, QStringLiteral("[]")).toString();
        const QString serverIp = store.value(storageKeys::server_ip, QString()).toString();
        const int servePort = store.value(storageKeys::serve_port, 0).toInt();

        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(array.toUtf8(), &err);
        if (err.error != QJsonParseError::NoError || !doc.isArray())
            throw std::runtime_error("the stored line-server reply is not a JSON array");
        const QJsonValue peer = doc.array().at(1);
        if (!peer.isString())
            throw std::runtime_error("no stored peer identifier");

        // The peer is removed at the line server before the plugin stops; if the removal throws,
        // stopVpn is not called.
        co_await HttpsClient::delremotewireguard(serverIp, servePort, peer.toString());
        qCDebug(lcConnect) << "line removed the peer";
        co_await wgWinPlugin().stopVpn();
        qCDebug(lcConnect) << "plugin answered the stop";
        qInfo().noquote() << "Disconnect success";
    } catch (...) {
        qInfo().noquote() << "Win Disconnect Fail";
    }
}

} // namespace mirel::homeService

