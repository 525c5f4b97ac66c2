// mirel_fake_api: the fake service API as a program of its own, so that
// mirel_desktop can be run against it by hand. HTTPS on 127.0.0.1 (or the
// address it is told, inside the demo's namespace), with a CA made at start that
// it writes where it is told; canned answers for what the client asks; the
// log-in endpoints and the login socket (the SMS code it accepts is printed);
// one log line per request on standard output.
#include "fakeApi.h"
#include "fakeApiDemo.h"
#include "fakeApiLogin.h"
#include "fakeApiShop.h"
#include "fakeProgram.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSaveFile>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#ifndef MIREL_FAKE_API_VERSION
#define MIREL_FAKE_API_VERSION "1.0.0"
#endif

namespace {

using mirel::test::DemoLine;
using mirel::test::FakeApi;
using mirel::test::FakeRequest;
using mirel::test::FakeResponse;
using mirel::test::addShopRoutes;
using mirel::test::say;

// The account of the demo: valid for a year from the moment it is asked for.
QJsonObject demoUser()
{
    const QString stop = QDateTime::currentDateTime().addYears(1).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return QJsonObject{{"id", "1"},
                       {"username", "demo"},
                       {"nickname", "Demo"},
                       {"moblie", "13800000000"},
                       {"sole_num", "100001"},
                       {"email", "demo@mirel.example"},
                       {"connection", 1},
                       {"loginip", "127.0.0.1"},
                       {"country", QString::fromUtf8("中国")},
                       {"user_group_id", "1"},
                       {"stop_time", stop},
                       {"expire_time", stop},
                       {"weixin_info", QJsonValue(QJsonValue::Null)}};
}

void addRoutes(FakeApi &api, const QList<DemoLine> &lines, const QString &routes)
{
    mirel::test::addDemoRoutes(api, lines, routes, QStringLiteral(MIREL_FAKE_API_VERSION));
    addShopRoutes(api);
}

bool writeCa(const QString &path, QString *error)
{
    QFile in(FakeApi::caFile());
    if (!in.open(QIODevice::ReadOnly)) {
        *error = in.errorString();
        return false;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Written whole or not at all: whoever waits for the file never reads half of it.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(in.readAll()) < 0 || !out.commit()) {
        *error = out.errorString();
        return false;
    }
    return true;
}

// What the command line asks for.
struct Options {
    QHostAddress listen;
    uint port = 0;
    uint linePort = 0;  // 0: next to the API's port, once that is known
    QList<DemoLine> lines;
    QString routes, smsCode, caPath;
    bool fixedCode = false;
    qlonglong maxRequests = 0, maxSeconds = 0, qrConfirm = 0;
};

// The options, or nullopt (said why) when one is refused.
std::optional<Options> options(const QCoreApplication &app)
{
    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral("Fake Mirel service API on 127.0.0.1 for running the client by hand."));
    cli.addHelpOption();
    const QCommandLineOption listenOpt("listen", "IPv4 address to listen on.", "address", "127.0.0.1");
    const QCommandLineOption portOpt("port", "TCP port (0: any free port).", "port", "18443");
    const QCommandLineOption caOpt("ca-out", "Where to write the CA certificate (PEM) that the client must trust.", "path");
    const QCommandLineOption linePortOpt("line-port", "Port of the one line offered on 127.0.0.1 when no --line is"
                                                      " given (default: port + 1).", "port");
    const QCommandLineOption lineOpt("line", "A line of the line list, in order: IP:PORT or IP:PORT:DNS.", "line");
    const QCommandLineOption routesOpt("routes", "The route list that route/ips answers.", "text", "0.0.0.0/0");
    const QCommandLineOption maxRequestsOpt("max-requests", "Stop after this many requests.", "n", "10000");
    const QCommandLineOption maxSecondsOpt("max-seconds", "Stop after this many seconds (0: no limit).", "s", "0");
    const QCommandLineOption smsCodeOpt("sms-code", "The SMS code to send every time (default: six random digits).", "code");
    const QCommandLineOption qrConfirmOpt("qr-confirm-after",
                                          "Confirm an app QR code this many seconds after its socket opened (0: never).",
                                          "s", "0");
    cli.addOptions({listenOpt, portOpt, caOpt, linePortOpt, lineOpt, routesOpt, maxRequestsOpt, maxSecondsOpt,
                    smsCodeOpt, qrConfirmOpt});
    cli.process(app);

    Options o;
    bool portOk = false, maxOk = false, secondsOk = false, linePortOk = true, qrOk = false;
    o.qrConfirm = cli.value(qrConfirmOpt).toLongLong(&qrOk);
    o.smsCode = cli.value(smsCodeOpt);
    o.fixedCode = cli.isSet(smsCodeOpt);
    o.port = cli.value(portOpt).toUInt(&portOk);
    o.maxRequests = cli.value(maxRequestsOpt).toLongLong(&maxOk);
    o.maxSeconds = cli.value(maxSecondsOpt).toLongLong(&secondsOk);
    if (cli.isSet(linePortOpt))
        o.linePort = cli.value(linePortOpt).toUInt(&linePortOk);
    const bool listenOk = o.listen.setAddress(cli.value(listenOpt)) && o.listen.protocol() == QAbstractSocket::IPv4Protocol;
    bool linesOk = true;
    for (const QString &text : cli.values(lineOpt)) {
        const std::optional<DemoLine> line = DemoLine::parse(text);
        linesOk = linesOk && line.has_value();
        if (line)
            o.lines << *line;
    }
    if (!portOk || o.port > 65535 || !listenOk || !linesOk
        || !linePortOk || (cli.isSet(linePortOpt) && o.linePort == 0) || o.linePort > 65535
        || !maxOk || o.maxRequests <= 0
        || !secondsOk || o.maxSeconds < 0 || o.maxSeconds > 24 * 3600 * 365
        || !qrOk || o.qrConfirm < 0 || o.qrConfirm > 3600
        || (o.fixedCode && (o.smsCode.isEmpty() || o.smsCode.size() > 32))) {
        std::fprintf(stderr, "mirel_fake_api: bad option value\n");
        return std::nullopt;
    }
    if (!cli.isSet(caOpt) || cli.value(caOpt).isEmpty()) {
        std::fprintf(stderr, "mirel_fake_api: --ca-out is required\n");
        return std::nullopt;
    }
    o.routes = cli.value(routesOpt);
    o.caPath = QFileInfo(cli.value(caOpt)).absoluteFilePath();
    return o;
}

// The canned answers, the log-in endpoints and the login socket.
void serve(FakeApi &api, Options &opt)
{
    if (opt.lines.isEmpty()) {
        // Nothing listens on that port, so a connect attempt ends in the
        // client's own failure handling instead of touching the network.
        if (opt.linePort == 0)
            opt.linePort = api.port() == 65535 ? 65534 : api.port() + 1;
        opt.lines << DemoLine{QHostAddress(QHostAddress::LocalHost), quint16(opt.linePort), QStringLiteral("127.0.0.1")};
    }
    addRoutes(api, opt.lines, opt.routes);
    auto *login = new mirel::test::FakeLogin(api, demoUser, say);
    if (opt.fixedCode)
        login->setFixedCode(opt.smsCode);
    login->setAutoConfirmAfter(std::chrono::seconds(opt.qrConfirm));
}

// One log line per request, and the limits on requests and time.
void limit(QCoreApplication &app, std::unique_ptr<FakeApi> &api, const Options &opt, qlonglong &seen)
{
    const qlonglong maxRequests = opt.maxRequests;
    api->setRequestObserver([&seen, maxRequests, &api](const FakeRequest &r) {
        ++seen;
        say(QStringLiteral("%1 %2%3 (%4 bytes)")
                .arg(QString::fromLatin1(r.method), r.path, r.query.isEmpty() ? QString() : "?" + r.query)
                .arg(r.body.size()));
        // The log is the record here; keep memory flat however long it runs.
        api->clearRequests();
        if (seen == maxRequests) {
            say(QStringLiteral("request limit reached, stopping"));
            QTimer::singleShot(200, qApp, &QCoreApplication::quit);
        }
    });
    if (opt.maxSeconds > 0)
        QTimer::singleShot(std::chrono::seconds(opt.maxSeconds), &app, [] {
            say(QStringLiteral("time limit reached, stopping"));
            QCoreApplication::quit();
        });
}

} // namespace

int main(int argc, char **argv)
{
    // Ends with whoever started it, so a killed demo script leaves nothing behind.
    if (!mirel::test::endWithParent())
        return 0;

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mirel_fake_api"));
    std::optional<Options> opt = options(app);
    if (!opt)
        return 2;
    if (!mirel::test::quitOnSignals())
        return 1;

    std::unique_ptr<FakeApi> api;
    try {
        api = std::make_unique<FakeApi>(quint16(opt->port), opt->listen);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mirel_fake_api: %s\n", e.what());
        return 1;
    }
    serve(*api, *opt);
    qlonglong seen = 0;
    limit(app, api, *opt, seen);

    QString error;
    if (!writeCa(opt->caPath, &error)) {
        std::fprintf(stderr, "mirel_fake_api: cannot write %s: %s\n", qPrintable(opt->caPath), qPrintable(error));
        return 1;
    }
    say(QStringLiteral("listening on %1 (CA %2)").arg(api->baseUrl(), opt->caPath));
    const int rc = app.exec();
    api.reset();
    say(QStringLiteral("stopped after %1 requests").arg(seen));
    return rc;
}
