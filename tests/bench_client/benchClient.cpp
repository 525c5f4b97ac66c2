// mirel_bench_client: resident memory and CPU of mirel_desktop on its home
// screen. Runs the client built against a fake API on this port, with its own
// service manager and a stand-in tunnel service that stays "connecting" until
// told to run, so the gauge turns without any tunnel or network change. CPU
// is read from /proc over 10 s with the gauge still, turning, and still again;
// screen grabs before and after each window prove it turned or stood still.
//   mirel_bench_client --client PATH --scmd PATH --service PATH --port N --ca PATH
#include "fakeApi.h"
#include "manager.h"
#include "scmd.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

using mirel::test::FakeApi;
using namespace mirel;

namespace {

void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20), QThread::msleep(5);
}

template <typename Pred>
bool waitFor(Pred pred, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms)
        spin(20);
    return pred();
}

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "bench-client: %s\n", qPrintable(why));
    std::exit(1);
}

// utime + stime of the process, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        fail("the client is gone");
    const QByteArray line = f.readAll();
    // Fields after the command, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(fields.at(11).toLongLong() + fields.at(12).toLongLong());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

qint64 statusKb(qint64 pid, const QByteArray &key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        fail("the client is gone");
    for (const QByteArray &l : f.readAll().split('\n'))
        if (l.startsWith(key + ':'))
            return l.mid(key.size() + 1).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Resident memory by mapping (file, [heap], anonymous), largest first.
void printMappings(qint64 pid, int count)
{
    QFile f(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        fail("the client is gone");
    QHash<QByteArray, qint64> rss;
    QByteArray current;
    for (const QByteArray &l : f.readAll().split('\n')) {
        const QList<QByteArray> words = l.simplified().split(' ');
        if (words.first().endsWith(':')) {
            if (words.first() == "Rss:")
                rss[current] += words.value(1).toLongLong();
        } else if (words.size() >= 5) {
            // A mapping's header: address perms offset device inode [path].
            current = words.size() >= 6 ? words.mid(5).join(' ') : QByteArrayLiteral("[anonymous]");
        }
    }
    QList<QPair<qint64, QByteArray>> rows;
    for (auto it = rss.cbegin(); it != rss.cend(); ++it)
        rows.append({it.value(), it.key()});
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    qint64 rest = 0;
    for (int i = 0; i < rows.size(); ++i) {
        if (i < count)
            std::printf("  %8.1f MB  %s\n", rows[i].first / 1024.0, rows[i].second.constData());
        else
            rest += rows[i].first;
    }
    std::printf("  %8.1f MB  %lld other mappings\n", rest / 1024.0, static_cast<long long>(rows.size() - count));
}

// Share of one core used over the window.
double cpuShare(qint64 pid, int seconds)
{
    const double before = cpuSeconds(pid);
    QElapsedTimer wall;
    wall.start();
    spin(seconds * 1000);
    return 100.0 * (cpuSeconds(pid) - before) / (wall.nsecsElapsed() / 1e9);
}

// Pixels that differ between two grabs of the screen taken 250 ms apart.
int screenChange()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    const QImage a = screen->grabWindow(0).toImage();
    spin(250);
    const QImage b = screen->grabWindow(0).toImage();
    if (a.size() != b.size())
        return -1;
    int n = 0;
    for (int y = 0; y < a.height(); ++y) {
        const QRgb *pa = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const QRgb *pb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            n += pa[x] != pb[x] ? 1 : 0;
    }
    return n;
}

QJsonObject benchUser()
{
    const QString stop = QDateTime::currentDateTime().addYears(1).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return QJsonObject{{"id", "1"},           {"username", "bench"}, {"nickname", "Bench"},
                       {"moblie", "13800000000"}, {"country", "中国"},  {"user_group_id", "1"},
                       {"stop_time", stop}};
}

struct Options {
    QString client, scmd, service, ca;
    quint16 port = 0;
};

Options options(const QCoreApplication &app)
{
    QCommandLineParser cli;
    const QCommandLineOption clientOpt("client", "mirel_desktop built for the fake API.", "path");
    const QCommandLineOption scmdOpt("scmd", "mirel_scmd.", "path");
    const QCommandLineOption serviceOpt("service", "mirel_bench_slow_service.", "path");
    const QCommandLineOption portOpt("port", "Port of the fake API the client was built for.", "port");
    const QCommandLineOption caOpt("ca", "Where the client looks for the fake API's CA.", "path");
    cli.addOptions({clientOpt, scmdOpt, serviceOpt, portOpt, caOpt});
    cli.process(app);
    for (const auto &o : {clientOpt, scmdOpt, serviceOpt, portOpt, caOpt})
        if (cli.value(o).isEmpty())
            fail("--" + o.names().first() + " is required");
    return {cli.value(clientOpt), cli.value(scmdOpt), cli.value(serviceOpt), cli.value(caOpt),
            quint16(cli.value(portOpt).toUInt())};
}

// The fake API's answers for the home screen; its CA where the client looks.
void serveHome(FakeApi &api, const QString &caPath)
{
    QFile in(FakeApi::caFile());
    QSaveFile out(caPath);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly) || out.write(in.readAll()) < 0
        || !out.commit())
        fail("cannot write the CA to " + caPath);
    api.route("POST", "/api/user/userinfo",
              FakeApi::Handler([](const mirel::test::FakeRequest &) { return FakeApi::envelope(0, "ok", benchUser()); }));
    api.route("POST", "/api/app/downurl", FakeApi::envelope(0, "ok", QJsonObject{{"win_version", "1.0.0+0+"}}));
    api.route("GET", "/api/route/ips", FakeApi::envelope(0, "ok", QStringLiteral("0.0.0.0/0")));
    api.route("POST", "/api/user/line/group/list",
              FakeApi::envelope(0, "ok", QJsonArray{QJsonObject{{"line_ip", "127.0.0.1"}, {"port", 9}}}));
}

const QString kService = QStringLiteral("MIREL$Mirel");

// The service manager, with the stand-in tunnel service made.
std::unique_ptr<mirel::test::Scmd> startManager(const Options &opt, const QString &dir)
{
    std::unique_ptr<mirel::test::Scmd> scmd;
    try {
        scmd = std::make_unique<mirel::test::Scmd>(mirel::test::ScmdOptions{
            .folder = dir, .arguments = {"--shutdown-timeout-ms", "5000"}, .program = opt.scmd});
    } catch (const std::exception &e) {
        fail(QString::fromUtf8(e.what()));
    }
    return scmd;
}

void makeService(scm::Manager &mgr, const Options &opt, const QString &dir)
{
    scm::ServiceConfig cfg;
    cfg.name = kService;
    cfg.displayName = QStringLiteral("Mirel");
    cfg.commandLine = {opt.service, kService, dir};
    cfg.startType = scm::StartType::Demand;
    mgr.createOrUpdate(cfg);
}

// The client, with records of its own; returns once it is on the home screen
// (its load and the tray's reload have chosen a line).
void startClient(QProcess &client, QByteArray &output, const Options &opt, const QString &dir, const QString &socket)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", dir + "/config");
    env.insert("XDG_DATA_HOME", dir + "/data");
    env.insert("MIREL_DPAPI_MACHINE_KEY", dir + "/machine/dpapi-machine.key");
    env.insert("MIREL_SCM_SOCKET", socket);
    env.insert("QT_QPA_PLATFORM", "xcb");
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    QObject::connect(&client, &QProcess::readyRead, [&] { output += client.readAll(); });
    client.start(opt.client, {});
    if (!client.waitForStarted(5000))
        fail("mirel_desktop did not start");
    if (!waitFor([&] { return output.count("selectedLine: ") >= 2 && output.contains("initialize success"); }, 60000))
        fail("the client did not reach the home screen:\n" + QString::fromUtf8(output));
    spin(3000);
}

void printMemory(qint64 pid)
{
    const double rssMb = statusKb(pid, "VmRSS") / 1024.0;
    const double hwmMb = statusKb(pid, "VmHWM") / 1024.0;
    std::printf("home screen: VmRSS %.1f MB, VmHWM %.1f MB (target: at most 60 MB resident)\n", rssMb, hwmMb);
    std::printf("  anonymous %.1f MB, file-backed %.1f MB, shared memory %.1f MB; by mapping:\n",
                statusKb(pid, "RssAnon") / 1024.0, statusKb(pid, "RssFile") / 1024.0,
                statusKb(pid, "RssShmem") / 1024.0);
    printMappings(pid, 15);
}

// The CPU over the gauge still, turning and still again; true when the
// screen turned and stood as it should for the figures to be the gauge's.
bool measureCpu(qint64 pid, scm::Manager &mgr, const QString &dir)
{
    const int idleChange = screenChange();
    const double idle = cpuShare(pid, 10);
    std::printf("gauge still, not connected: %.2f %% of a core over 10 s (screen change in 250 ms: %d px)\n", idle,
                idleChange);

    mgr.start(kService);
    spin(1000);
    const int turningBefore = screenChange();
    const double turning = cpuShare(pid, 10);
    const int turningAfter = screenChange();
    std::printf("gauge turning, connecting: %.2f %% of a core over 10 s (screen change in 250 ms: %d px, then %d px)"
                " (target: at most 5 %%)\n",
                turning, turningBefore, turningAfter);

    QFile(dir + "/go-running").open(QIODevice::WriteOnly);
    if (!mgr.waitForState(kService, scm::State::Running, 5000).second)
        fail("the stand-in service did not run");
    spin(2000);
    const int stillChange = screenChange();
    const double still = cpuShare(pid, 10);
    std::printf("gauge still, connected: %.2f %% of a core over 10 s (screen change in 250 ms: %d px)"
                " (target: at most 0.5 %%)\n",
                still, stillChange);
    return idleChange == 0 && turningBefore > 0 && turningAfter > 0 && stillChange == 0;
}

// Leaves nothing behind: the client, the service, the manager.
void cleanUp(QProcess &client, std::unique_ptr<scm::Manager> mgr, mirel::test::Scmd &scmd)
{
    client.terminate();
    if (!client.waitForFinished(10000)) {
        client.kill();
        client.waitForFinished(5000);
    }
    try {
        mgr->control(kService, scm::Control::Stop);
        mgr->waitForState(kService, scm::State::Stopped, 5000);
        mgr->remove(kService);
    } catch (const scm::Error &e) {
        std::fprintf(stderr, "bench-client: cleaning up the service: %s\n", e.what());
    }
    mgr.reset();
    scmd.stop(10000);
}

} // namespace

int main(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    QGuiApplication app(argc, argv);
    const Options opt = options(app);
    QTemporaryDir scratch(QDir::tempPath() + "/mirel-bench-client-XXXXXX");
    const QString dir = scratch.path();
    FakeApi api(opt.port);
    serveHome(api, opt.ca);
    const std::unique_ptr<mirel::test::Scmd> scmd = startManager(opt, dir);
    auto mgr = std::make_unique<scm::Manager>(scmd->socket(), 1000);
    makeService(*mgr, opt, dir);

    QProcess client;
    QByteArray output;
    startClient(client, output, opt, dir, scmd->socket());
    printMemory(client.processId());
    const bool proven = measureCpu(client.processId(), *mgr, dir);
    if (!proven)
        std::printf("the screen did not turn and stand as expected: the figures above are not the gauge's\n");
    cleanUp(client, std::move(mgr), *scmd);
    return proven ? 0 : 1;
}
