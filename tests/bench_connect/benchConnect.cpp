// Connect time as the user sees it: from the press of "开始加速" on the home
// screen to the connected face, and from "停止加速" to the stopped face, with
// every step between, against wg-quick (wireguard-go) up and down of the same
// configuration text in the same namespaces, and one resolver update alone.
//
// The demo's world in namespaces of this program's own: the fake API and line
// servers on wireguard-go in a line namespace; the service manager (root, in a
// resolver sandbox, with a manager group), Xvfb and the client in a client
// namespace. The client runs as an unprivileged uid in the manager group; it
// prints what it sees with the instant (see connectClient.cpp). A run counts
// only when the line's tunnel address answers through the tunnel after
// "connected", the line received the ping, and nothing answers after the stop.
#include "coroTest.h"
#include "manager.h"
#include "ringLog.h"
#include "netns.h"
#include "scmd.h"
#include "statusLog.h"
#include "tunnelBench.h"
#include "users.h"

#include "dpapi.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <vector>

using namespace mirel::test;
using namespace std::chrono_literals;
namespace scm = mirel::scm;

namespace {

const QString kBin = QStringLiteral(MIREL_BUILD_BINARY_DIR);
const QString kClientIp = QStringLiteral("198.51.100.1");
const QString kApiIp = QStringLiteral("198.51.100.2");
constexpr int kLines = 3;
constexpr int kLinePort = 7000;

QString lineAddress(int i) { return QStringLiteral("198.51.100.%1").arg(11 + i); }
QString lineTunnelAddress(int i) { return QStringLiteral("10.201.%1.1").arg(i + 1); }


struct Spread {
    double median = 0, low = 0, high = 0;
    size_t n = 0;
};

Spread spread(std::vector<double> v)
{
    Spread s;
    s.n = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.low = v.front();
    s.high = v.back();
    return s;
}

QByteArray loadAverage()
{
    QFile f("/proc/loadavg");
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("?");
}

std::unique_ptr<Background> startAndWait(const QStringList &argv, const QString &what, const QRegularExpression &ready)
{
    auto p = std::make_unique<Background>(argv);
    if (!waitUntil([&] { return ready.match(QString::fromUtf8(p->output())).hasMatch() || !p->running(); }, 30s)
        || !p->running())
        throw std::runtime_error(what.toStdString() + " did not come up: " + p->output().toStdString());
    return p;
}

std::int64_t ringLine(const std::vector<mirel::tunnel::RingLine> &lines, std::int64_t since, const QString &text)
{
    for (const auto &l : lines)
        if (l.timeNs >= since && l.text.contains(text))
            return l.timeNs;
    return 0;
}

// The client as the desktop user: its lines, and the commands it is given.
class Client {
public:
    void start(const NetNs &ns, const QStringList &args, const QProcessEnvironment &env)
    {
        m_proc.setProcessEnvironment(env);
        m_proc.setProcessChannelMode(QProcess::SeparateChannels);
        m_proc.setStandardErrorFile(env.value("HOME") + "/client.stderr");
        const Credentials who{.uid = kUserUid, .gid = kUserGid, .groups = {kManagerGid}};
        m_proc.setChildProcessModifier([who] { becomeUser(who); });
        // The child is made in the client's namespace (this thread's, meanwhile).
        NetNsScope in(ns);
        m_proc.start(kBin + "/tests/bin/mirel_bench_connect_client", args);
        if (!m_proc.waitForStarted(5000))
            throw std::runtime_error("cannot start the client");
    }
    ~Client()
    {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.closeWriteChannel();
            if (!m_proc.waitForFinished(10000))
                m_proc.kill();
            m_proc.waitForFinished(3000);
        }
    }
    qint64 pid() const { return m_proc.processId(); }
    void send(const QByteArray &command)
    {
        m_proc.write(command + '\n');
        m_proc.waitForBytesWritten(5000);
    }
    // Lines until one that starts with word (which ends the batch); throws on
    // "failed" or an end. Meanwhile calls idle() between reads.
    QStringList until(const QString &word, std::chrono::milliseconds limit = 90s,
                      const std::function<void()> &idle = {})
    {
        QStringList batch;
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            while (m_proc.canReadLine()) {
                const QString line = QString::fromUtf8(m_proc.readLine()).trimmed();
                batch << line;
                if (line.startsWith("failed"))
                    throw std::runtime_error("the client: " + line.toStdString() + "; it said before:\n" +
                                             batch.mid(std::max<qsizetype>(0, batch.size() - 40)).join('\n').toStdString());
                if (line.startsWith(word))
                    return batch;
            }
            if (m_proc.state() == QProcess::NotRunning)
                throw std::runtime_error("the client ended: " + batch.join('\n').right(2000).toStdString());
            if (clock.elapsed() > limit.count())
                throw std::runtime_error("the client did not say " + word.toStdString());
            if (idle)
                idle();
            // The other children's pipes are read by the event loop.
            QCoreApplication::processEvents();
            m_proc.waitForReadyRead(20);
        }
    }

private:
    QProcess m_proc;
};

// The instant of a client mark or log line in a batch (0: not there).
std::int64_t marked(const QStringList &batch, const QString &name, QString *detail = nullptr)
{
    for (const QString &l : batch) {
        const QStringList f = l.split(' ');
        if (f.size() >= 3 && f[0] == QLatin1String("mark") && f[1] == name) {
            if (detail)
                *detail = f.value(3);
            return f[2].toLongLong();
        }
    }
    return 0;
}
std::int64_t logged(const QStringList &batch, const QString &text)
{
    for (const QString &l : batch)
        if (l.startsWith("log ") && l.contains(text))
            return l.section(' ', 1, 1).toLongLong();
    return 0;
}

// wg-quick and resolvconf in a shell that lives in the client's namespace and
// the manager's resolver sandbox: each command is one fork and exec, as the
// service's are under its manager.
class Shell {
public:
    Shell(const QStringList &argv, QString outFile) : m_outFile(std::move(outFile))
    {
        m_proc.setProcessChannelMode(QProcess::MergedChannels);
        m_proc.start(argv.front(), argv.mid(1));
        if (!m_proc.waitForStarted(5000))
            throw std::runtime_error("cannot start the shell");
        run("true");
    }
    ~Shell()
    {
        m_proc.closeWriteChannel();
        if (!m_proc.waitForFinished(5000))
            m_proc.kill();
        m_proc.waitForFinished(2000);
    }
    void begin(const QString &line)
    {
        m_proc.write((line + " >'" + m_outFile + "' 2>&1; echo \"rc=$?\"\n").toUtf8());
        m_proc.waitForBytesWritten(5000);
    }
    void finish(int timeoutMs = 30000)
    {
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        while (!out.contains("rc=") || !out.endsWith('\n')) {
            if (clock.elapsed() > timeoutMs || m_proc.state() != QProcess::Running)
                throw std::runtime_error("the shell did not finish its command");
            m_proc.waitForReadyRead(50);
            out += m_proc.readAll();
        }
        if (!out.contains("rc=0\n")) {
            QFile log(m_outFile);
            log.open(QIODevice::ReadOnly);
            throw std::runtime_error("a command failed: " + out.toStdString() + log.readAll().toStdString());
        }
    }
    void run(const QString &line)
    {
        begin(line);
        finish();
    }

private:
    QString m_outFile;
    QProcess m_proc;
};

// wireguard-go leaves its socket file behind when its namespace goes.
struct SocketFileRemover {
    QString path;
    ~SocketFileRemover() { QFile::remove(path); }
};

QString field(const QString &config, const QString &key)
{
    const QRegularExpression re("^" + key + R"(\s*=\s*(.*?)\s*$)", QRegularExpression::MultilineOption);
    return re.match(config).captured(1);
}

struct Phase {
    const char *name;
    std::vector<double> at{};  // ms since the press
};

void printPhases(const char *title, std::vector<Phase> &phases)
{
    std::printf("\n%s (ms since the press: median [lowest, highest]; step: from the line above)\n", title);
    // In the order they happen.
    std::stable_sort(phases.begin(), phases.end(), [](const Phase &a, const Phase &b) {
        if (a.at.empty() || b.at.empty())
            return !a.at.empty() && b.at.empty();
        return spread(a.at).median < spread(b.at).median;
    });
    double previous = 0;
    for (Phase &p : phases) {
        const Spread s = spread(p.at);
        if (!s.n) {
            std::printf("  %-52s       -   (not seen)\n", p.name);
            continue;
        }
        std::printf("  %-52s %7.1f [%6.1f, %6.1f]  step %+7.1f\n", p.name, s.median, s.low, s.high, s.median - previous);
        previous = s.median;
    }
}

// Bytes the line's interface has received from all its peers.
quint64 lineReceived(const NetNs &line, const QString &wgIf)
{
    quint64 sum = 0;
    for (const QByteArray &l : line.run({"wg", "show", wgIf, "transfer"}).out.split('\n'))
        sum += l.split('\t').value(1).toULongLong();
    return sum;
}

bool answers(const NetNs &ns, const QString &target, std::chrono::milliseconds limit)
{
    Pinger p(ns, target);
    return p.run(limit, 50, std::chrono::milliseconds(20)).answered;
}

// The code of this program's namespaces (mirel::wgnative, the service
// manager's client and the data protection), from the client binary's symbols.
qint64 nativeCodeBytes(const QString &binary)
{
    const ProcResult r = runCommand({"nm", "-C", "-S", "--defined-only", binary}, 30000);
    qint64 sum = 0;
    for (const QByteArray &l : r.out.split('\n')) {
        const QList<QByteArray> f = l.split(' ');
        if (f.size() < 4 || !QByteArray("tTrRdDbB").contains(f[2]))
            continue;
        const QByteArray name = l.mid(f[0].size() + f[1].size() + f[2].size() + 3);
        if (name.startsWith("mirel::wgnative::") || name.startsWith("mirel::scm::") || name.startsWith("mirel::dpapi::"))
            sum += f[1].toLongLong(nullptr, 16);
    }
    return sum;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const QString screens = argc > 2 ? QString::fromLocal8Bit(argv[2]) : kBin + "/bench-connect";
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench-connect: run as root (namespaces, the service manager)\n");
        return 2;
    }
    const QByteArray loadBefore = loadAverage();
    try {
        // The manager runs a group member's tunnel program only from a
        // root-owned folder nobody else may write.
        TrustedFolder trusted{{kBin + "/tunnel_service/Mirel_svc", kBin + "/tunnel_service/libmirel.so"}};
        if (!trusted.isValid())
            throw std::runtime_error("cannot make the trusted folder");
        const QString tunnels = trusted.file("tunnels"), home = trusted.file("home");
        QDir().mkpath(home);
        QDir().mkpath(screens);
        for (const QString &d : {home, screens})
            if (::chown(QFile::encodeName(d).constData(), kUserUid, kUserGid) != 0)
                throw std::runtime_error("cannot hand a folder to the user");
        const QString machineKey = trusted.file("machine.key");
        qputenv("MIREL_DPAPI_MACHINE_KEY", QFile::encodeName(machineKey));

        NetNs client(QStringLiteral("cc")), line(QStringLiteral("cl"));
        const QString clientIf = uniqueName("vcc"), lineIf = uniqueName("vcl");
        Veth veth(client, clientIf, kClientIp + "/32", line, lineIf, kApiIp + "/24");
        for (int i = 0; i < kLines; ++i)
            line.must({"ip", "addr", "add", lineAddress(i) + "/24", "dev", lineIf});
        client.must({"ip", "route", "add", "default", "via", kApiIp, "dev", clientIf, "onlink"});
        // The lines' tunnel addresses answer only through a tunnel.
        line.must({"nft", "-f", "-"}, 10000,
                  QStringLiteral("table inet mirel_bench_line {\n chain input {\n"
                                 "  type filter hook input priority filter; policy accept;\n"
                                 "  iifname \"%1\" ip daddr 10.201.0.0/16 reject with icmp type admin-prohibited\n"
                                 " }\n}\n")
                      .arg(lineIf)
                      .toUtf8());

        QTemporaryDir work(QDir::tempPath() + "/mirel-bench-connect-XXXXXX");
        const QString fakes = kBin + "/tests/fakes/";
        std::vector<QString> lineIfs;
        std::vector<std::unique_ptr<Background>> lines;
        QStringList lineArgs;
        for (int i = 0; i < kLines; ++i) {
            lineIfs.push_back(uniqueName("cwl"));
            lines.push_back(startAndWait(
                line.wrap({fakes + "mirel_fake_line", "--listen", lineAddress(i), "--port", QString::number(kLinePort),
                           "--wg-if", lineIfs.back(), "--wg-port", QString::number(51821 + i), "--wg-address",
                           lineTunnelAddress(i) + "/24", "--pool", QStringLiteral("10.201.%1.").arg(i + 1),
                           "--max-seconds", "3600"}),
                QStringLiteral("line server %1").arg(i), QRegularExpression("listening on")));
            lineArgs << "--line" << QStringLiteral("%1:%2:%3").arg(lineAddress(i)).arg(kLinePort).arg(lineTunnelAddress(i));
        }
        const QString ca = work.path() + "/fake-api-ca.pem";
        const QRegularExpression apiListening(QStringLiteral("listening on (https://\\S+/api/)"));
        auto api = startAndWait(line.wrap(QStringList{fakes + "mirel_fake_api", "--listen", kApiIp, "--port", "0",
                                                      "--ca-out", ca, "--max-seconds", "3600"}
                                          + lineArgs),
                                QStringLiteral("the fake API"), apiListening);
        const QString apiUrl = apiListening.match(QString::fromUtf8(api->output())).captured(1);
        QFile::setPermissions(work.path(), QFile::Permissions(0x7755));
        QFile::setPermissions(ca, QFile::Permissions(0x6444));

        ResolvSandbox box;
        Scmd scmd({.folder = trusted.file("scm"),
                   .arguments = {"--no-auto-start", "--manager-group", QString::number(kManagerGid), "--tunnel-program",
                                 trusted.file("Mirel_svc"), "--tunnel-folder", tunnels},
                   .environment = {"MIREL_DPAPI_MACHINE_KEY=" + machineKey,
                                   "MIREL_REGISTRY_ROOT=" + trusted.file("registry"),
                                   "MIREL_EVENTLOG_FILE=" + trusted.file("events.jsonl")},
                   .wrap = [&](const QStringList &argv) { return client.wrap(box.wrap(argv)); }});
        QFile::setPermissions(trusted.file("scm"), QFile::Permissions(0x7755));

        auto xvfb = std::make_unique<Background>(
            client.wrap({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}));
        const QRegularExpression displayLine(QStringLiteral("(?:^|\\n)(\\d+)\\n"));
        if (!waitUntil([&] { return displayLine.match(QString::fromUtf8(xvfb->output())).hasMatch() || !xvfb->running(); }, 30s)
            || !xvfb->running())
            throw std::runtime_error("Xvfb did not come up: " + xvfb->output().toStdString());
        const QString display = ":" + displayLine.match(QString::fromUtf8(xvfb->output())).captured(1);

        // The fake API's console (the SMS code) where the client can read it.
        const QString sms = work.path() + "/api.log";
        auto copyApiLog = [&] {
            QFile f(sms);
            if (f.open(QIODevice::WriteOnly))
                f.write(api->output());
            f.setPermissions(QFile::Permissions(0x6444));
        };
        copyApiLog();
        // What the pieces said, printed when a run fails.
        const auto tellWhy = [&] {
            QFile err(home + "/client.stderr");
            err.open(QIODevice::ReadOnly);
            std::fprintf(stderr, "the fake API's output ends:\n%s\nthe client's standard error ends:\n%s\n"
                                 "the service manager's output ends:\n%s\n",
                         api->output().right(3000).constData(), err.readAll().right(3000).constData(),
                         scmd.output().right(3000).constData());
        };
        try {

        const QString tunnel = uniqueName("bc");
        const QString service = "MIREL$" + tunnel;
        QProcessEnvironment env;
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.insert("XDG_DATA_HOME", home + "/data");
        env.insert("XDG_RUNTIME_DIR", home + "/run");
        env.insert("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
        env.insert("DISPLAY", display);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("LANG", "C.UTF-8");
        env.insert("MIREL_SCM_SOCKET", scmd.socket());
        env.insert("MIREL_TUNNEL_FOLDER", tunnels);
        env.insert("MIREL_SERVICE_PROGRAM", trusted.file("Mirel_svc"));
        env.insert("MIREL_DPAPI_MACHINE_KEY", machineKey);
        Client desktop;
        desktop.start(client, {"--api", apiUrl, "--ca", ca, "--tunnel", tunnel, "--sms", sms, "--screens", screens}, env);
        const QStringList hello = desktop.until("ready", 120s, copyApiLog);
        // The line the client uses is the one chosen when "开始加速" is pressed.
        QString target, wgIf;
        const auto useLine = [&](const QString &address) {
            for (int i = 0; i < kLines; ++i)
                if (lineAddress(i) == address) {
                    target = lineTunnelAddress(i);
                    wgIf = lineIfs[size_t(i)];
                    return;
                }
            throw std::runtime_error("the client chose an unknown line: " + address.toStdString());
        };
        useLine(hello.last().section(' ', 1, 1));
        long heapAtToolkit = 0;
        for (const QString &l : hello)
            if (l.startsWith("heap-at-toolkit "))
                heapAtToolkit = l.section(' ', 1, 1).toLong();
        std::printf("logged in on the home screen as uid %u (manager group %u)\n", kUserUid, kManagerGid);
        std::fflush(stdout);

        Shell shell(client.wrap(box.wrap({"sh"})), work.path() + "/shell.out");
        scm::Manager m(scmd.socket());
        std::unique_ptr<StatusLog> status;

        std::vector<Phase> up{{"\"connecting\" drawn"},
                              {"line-server exchange answered"},
                              {"service installed (manager answered)"},
                              {"protected configuration written"},
                              {"service started (manager: start pending)"},
                              {"plugin's start answered"},
                              {"configuration loaded (service)"},
                              {"wireguard-go ready (adapter created)"},
                              {"firewall in place"},
                              {"adapter up with its peer"},
                              {"DNS set (resolvconf done)"},
                              {"addresses, routes, MTU (waits for DNS)"},
                              {"first handshake"},
                              {"running (manager's status event)"},
                              {"\"connected\" stage at the home page"},
                              {"connected face drawn"},
                              {"  ... and grabbed from the screen"}};
        std::vector<Phase> down{{"line removed the peer"},
                                {"manager accepted STOP"},
                                {"tunnel gone (manager: stopped)"},
                                {"\"disconnected\" stage at the home page"},
                                {"stopped face drawn"},
                                {"  ... and grabbed from the screen"}};
        std::vector<double> pressToFace, stopToFace, wqUp, wqUpPing, wqDown, resolvAdd, resolvDel, shellTrip;
        std::vector<double> clientRss;
        TunnelMemory memory;
        double worstMatch = 1;
        QString config;

        auto connectRun = [&](bool counted) {
            for (int i = 0; i < kLines; ++i)
                if (answers(client, lineTunnelAddress(i), 100ms))
                    throw std::runtime_error("a line's tunnel address answers with no tunnel");
            desktop.send("start");
            const QStringList b = desktop.until("connected");
            QString address;
            const std::int64_t t0 = marked(b, "press", &address);
            useLine(address);
            // The proof: the tunnel carries a ping after "connected".
            const quint64 rx = lineReceived(line, wgIf);
            if (!answers(client, target, 3s))
                throw std::runtime_error("no answer through the tunnel after \"connected\"");
            if (lineReceived(line, wgIf) < rx + 84)
                throw std::runtime_error("the line did not receive the ping");
            const qint64 svc = m.query(service).processId;
            if (counted) {
                clientRss.push_back(residentKiB(desktop.pid()) / 1024.0);
                memory.sample(svc);
            }
            // The text the client handed the service, for wg-quick.
            QFile f(tunnels + "/" + tunnel + ".conf.dpapi");
            if (!f.open(QIODevice::ReadOnly))
                throw std::runtime_error("no protected configuration");
            config = QString::fromUtf8(mirel::dpapi::unprotect(f.readAll()).data);
            if (!status)
                status = std::make_unique<StatusLog>(scmd.socket(), service);
            return std::make_pair(t0, b);
        };
        auto stopRun = [&] {
            desktop.send("stop");
            const QStringList b = desktop.until("stopped");
            if (!waitUntil([&] { return line.run({"wg", "show", wgIf, "peers"}).out.trimmed().isEmpty(); }, 10s))
                throw std::runtime_error("the line still has the peer after the stop");
            if (!waitUntil([&] { return !client.run({"ip", "link", "show", tunnel}).ok(); }, 10s))
                throw std::runtime_error("the tunnel's interface is still there after the stop");
            if (answers(client, target, 300ms))
                throw std::runtime_error("the line's tunnel address answers after the stop");
            return std::make_pair(marked(b, "press-stop"), b);
        };

        // One round first, not counted: the service exists from then on, so
        // its status events can be followed from the start of each run.
        connectRun(false);
        stopRun();

        const QString wq = uniqueName("bq");
        const QString wqConf = work.path() + "/" + wq + ".conf";
        const SocketFileRemover wqSocket{"/var/run/wireguard/" + wq + ".sock"};
        for (int run = 1; run <= runs; ++run) {
            const auto [t0, b] = connectRun(true);
            const auto [s0, sb] = stopRun();
            QFile rf(tunnels + "/log.bin");
            rf.open(QIODevice::ReadOnly);
            const auto ring = mirel::tunnel::readRingLog(rf.readAll());
            QString match;
            const std::int64_t face = marked(b, "connected-drawn");
            const std::int64_t grabbed = marked(b, "connected-grabbed", &match);
            worstMatch = std::min(worstMatch, match.toDouble());
            const std::int64_t dnsSet = ringLine(ring, t0, "Set DNS servers");
            const std::int64_t upAt[] = {
                marked(b, "connecting-drawn"),
                logged(b, "line exchange answered"),
                logged(b, "service installed"),
                logged(b, "configuration written"),
                status->first(t0, [](const scm::ServiceStatus &s) {
                    return s.state == scm::State::StartPending && s.processId != 0;
                }),
                logged(b, "start answered"),
                ringLine(ring, t0, "Loaded configuration"),
                ringLine(ring, t0, "Created adapter"),
                ringLine(ring, t0, "Blocking all traffic"),
                ringLine(ring, t0, "is up with"),
                dnsSet,
                ringLine(ring, t0, "configured (MTU"),
                ringLine(ring, t0, "Received handshake response"),
                status->first(t0, [](const scm::ServiceStatus &s) { return s.state == scm::State::Running; }),
                logged(b, "home page stage connected"),
                face,
                grabbed,
            };
            for (size_t i = 0; i < up.size(); ++i)
                if (upAt[i])
                    up[i].at.push_back(ms(t0, upAt[i]));
            pressToFace.push_back(ms(t0, face));

            QString stopMatch;
            const std::int64_t stopped = marked(sb, "stopped-drawn");
            const std::int64_t stopGrab = marked(sb, "stopped-grabbed", &stopMatch);
            worstMatch = std::min(worstMatch, stopMatch.toDouble());
            const std::int64_t downAt[] = {
                logged(sb, "line removed the peer"),
                logged(sb, "stop answered"),
                status->first(s0, [](const scm::ServiceStatus &s) { return s.state == scm::State::Stopped; }),
                logged(sb, "home page stage disconnected"),
                stopped,
                stopGrab,
            };
            for (size_t i = 0; i < down.size(); ++i)
                if (downAt[i])
                    down[i].at.push_back(ms(s0, downAt[i]));
            stopToFace.push_back(ms(s0, stopped));

            // wg-quick of the same text, its DNS line included. The line's
            // part (the peer the exchange made) is done here by hand.
            {
                QFile f(wqConf);
                f.open(QIODevice::WriteOnly);
                f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
                f.write(config.toUtf8());
            }
            const QString pub = QString::fromUtf8(
                mustRun({"wg", "pubkey"}, 5000, field(config, "PrivateKey").toUtf8() + "\n").out.trimmed());
            const QString address = field(config, "Address").section('/', 0, 0);
            const QString pskFile = work.path() + "/psk";
            {
                QFile f(pskFile);
                f.open(QIODevice::WriteOnly);
                f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
                f.write(field(config, "PresharedKey").toUtf8() + "\n");
            }
            line.must({"wg", "set", wgIf, "peer", pub, "preshared-key", pskFile, "allowed-ips", address + "/32"});
            if (answers(client, target, 150ms))
                throw std::runtime_error("the target answers before wg-quick");
            const quint64 rx = lineReceived(line, wgIf);
            Pinger pinger(client, target);
            pinger.start(30s);
            const std::int64_t w0 = realtimeNs();
            shell.begin("WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go wg-quick up '" + wqConf + "'");
            const Pinger::Result r = pinger.wait();
            shell.finish();
            const std::int64_t w1 = realtimeNs();
            if (!r.answered)
                throw std::runtime_error("no answer through wg-quick's tunnel");
            if (lineReceived(line, wgIf) < rx + quint64(Pinger::kPacketBytes))
                throw std::runtime_error("the line did not receive wg-quick's ping");
            wqUpPing.push_back(ms(w0, r.answeredNs));
            wqUp.push_back(ms(w0, w1));
            const std::int64_t d0 = realtimeNs();
            shell.run("wg-quick down '" + wqConf + "'");
            wqDown.push_back(ms(d0, realtimeNs()));
            if (!waitUntil([&] { return !client.run({"ip", "link", "show", wq}).ok(); }, 5s))
                throw std::runtime_error("wg-quick down left its interface");
            if (answers(client, target, 300ms))
                throw std::runtime_error("the target answers after wg-quick down");
            line.must({"wg", "set", wgIf, "peer", pub, "remove"});

            // One resolver update by itself (and the shell's own round trip).
            std::int64_t r0 = realtimeNs();
            shell.run("true");
            shellTrip.push_back(ms(r0, realtimeNs()));
            r0 = realtimeNs();
            shell.run("printf 'nameserver " + target + "\\n' | resolvconf -a mirelbench -m 0 -x");
            resolvAdd.push_back(ms(r0, realtimeNs()));
            r0 = realtimeNs();
            shell.run("resolvconf -d mirelbench -f");
            resolvDel.push_back(ms(r0, realtimeNs()));

            std::printf("run %2d: press -> connected face %7.1f ms, stop -> stopped face %7.1f ms;"
                        "  wg-quick up %7.1f ms, down %7.1f ms\n",
                        run, pressToFace.back(), stopToFace.back(), wqUp.back(), wqDown.back());
            std::fflush(stdout);
        }
        desktop.send("quit");

        printPhases("connect: press of \"开始加速\" to the connected face", up);
        printPhases("disconnect: press of \"停止加速\" to the stopped face", down);
        const Spread pf = spread(pressToFace), sf = spread(stopToFace), wu = spread(wqUp), wd = spread(wqDown),
                     wp = spread(wqUpPing), ra = spread(resolvAdd), rd = spread(resolvDel), st = spread(shellTrip);
        std::printf("\nwg-quick (wireguard-go) of the same configuration text, its DNS line included:\n"
                    "  up   %7.1f [%6.1f, %6.1f] ms to its exit (first ping answered at %.1f ms)\n"
                    "  down %7.1f [%6.1f, %6.1f] ms to its exit\n",
                    wu.median, wu.low, wu.high, wp.median, wd.median, wd.low, wd.high);
        std::printf("one resolver update by itself (resolvconf -a / -d, in the same sandbox): %.1f [%.1f, %.1f] ms / "
                    "%.1f [%.1f, %.1f] ms (the shell's round trip alone %.1f ms)\n",
                    ra.median, ra.low, ra.high, rd.median, rd.low, rd.high, st.median);
        std::printf("\nmedian over %d runs: press -> connected face %.1f ms = %.2f x wg-quick up (target 0.5);\n"
                    "                     stop -> stopped face %.1f ms = %.2f x wg-quick down (target 0.5)\n",
                    runs, pf.median, pf.median / wu.median, sf.median, sf.median / wd.median);
        // Each run against the wg-quick run beside it: steadier when the machine's load changes.
        std::vector<double> upRatio, downRatio;
        for (size_t i = 0; i < pressToFace.size(); ++i) {
            upRatio.push_back(pressToFace[i] / wqUp[i]);
            downRatio.push_back(stopToFace[i] / wqDown[i]);
        }
        const Spread ur = spread(upRatio), dr = spread(downRatio);
        std::printf("run by run against the wg-quick run beside it: up %.2f [%.2f, %.2f], down %.2f [%.2f, %.2f]\n",
                    ur.median, ur.low, ur.high, dr.median, dr.low, dr.high);
        std::printf("every run: a ping through the tunnel answered after \"connected\" and the line received it;"
                    " nothing answered after the stop; the gauge on the screen matched its face in at least %.1f%% of"
                    " its pixels\n", worstMatch * 100);
        std::printf("\nresident memory while connected (median): client %.1f MiB, Mirel_svc %.1f MiB, its watch process"
                    " %.1f MiB, wireguard-go %.1f MiB\n",
                    spread(clientRss).median, spread(memory.service).median, spread(memory.watch).median, spread(memory.daemon).median);
        std::printf("the native half lives in the client process: its code and static data (symbols of mirel::wgnative,"
                    " mirel::scm, mirel::dpapi in the client binary) %.1f KiB at most resident; the heap its registration"
                    " took %.1f KiB (more comes with its service-manager connection)\n",
                    nativeCodeBytes(kBin + "/tests/bin/mirel_bench_connect_client") / 1024.0, heapAtToolkit / 1024.0);
        std::printf("screen grabs of the first runs: %s/connected.png, %s/stopped.png\n", qPrintable(screens),
                    qPrintable(screens));
        std::printf("load average before: %s, after: %s\n", loadBefore.constData(), loadAverage().constData());
        status.reset();
        scmd.stop(20000);
        return 0;
        } catch (...) {
            tellWhy();
            throw;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench-connect: %s\n", e.what());
        return 1;
    }
}
