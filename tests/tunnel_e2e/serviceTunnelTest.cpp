// Mirel_svc run by mirel_scmd in one namespace, a wireguard-go peer in the
// other, DNS in a resolver sandbox of the test's own.
#include "coroTest.h"
#include "manager.h"
#include "peerNetwork.h"
#include "registry.h"
#include "scmd.h"
#include "ringLog.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

using namespace mirel::test;
using namespace std::chrono_literals;
namespace scm = mirel::scm;

namespace {

QString svcProgram() { return binaryDir() + "/tunnel_service/Mirel_svc"; }
QString probeProgram() { return binaryDir() + "/tests/bin/mirel_probe"; }

// Each test gets a fresh PeerNetwork with local and remote namespaces, a temporary folder and a
// resolver sandbox. The folder holds the configuration, the registry hive, the event file and the
// ring log. Each test also gets a manager daemon and a watcher that records the states of the
// single service the test installs under the name kept in service.
class ServiceTunnel : public ::testing::Test, protected PeerNetwork {
protected:
    ServiceTunnel() : PeerNetwork({.tag = "s", .subnet = "10.205.0", .defaultRoute = true}) {}

    // The XXXXXX suffix lets QTemporaryDir pick a unique folder name; the folder and everything
    // written into it are removed with the fixture.
    QTemporaryDir dir{QDir::tempPath() + "/mirel-e2e-XXXXXX"};
    ResolvSandbox box;
    std::unique_ptr<Scmd> scmd;
    std::unique_ptr<Background> server;
    // The tunnel name is the base name of the file writeConfig writes and the interface name
    // expectNothingLeft looks for; service is the same name behind the MIREL$ prefix.
    QString tunnel = uniqueName("st");
    QString service = "MIREL$" + tunnel;
    // Guards states, because the statusChanged slot appends to it while the test body reads it;
    // every reader takes the same lock.
    QMutex statesMutex;
    QList<scm::State> states;
    // Reset first in TearDown, so its connection is gone before the manager is stopped.
    std::unique_ptr<scm::AsyncManager> watcher;

    QString socket() const { return scmd->socket(); }
    QString hive() const { return dir.path() + "/registry"; }

    void SetUp() override
    {
        // An ASSERT in SetUp ends the test before any namespace or daemon work if the folder could
        // not be made.
        ASSERT_TRUE(dir.isValid());
        // The tunnel's MTU is expected to follow this uplink value: the full-tunnel test looks for
        // 1460 less 80, which is 1380.
        local.must({"ip", "link", "set", "up0", "mtu", "1460"});
        remote.must({"ip", "addr", "add", "198.51.100.3/24", "dev", "up1"});
        // The probe server runs in the remote namespace and answers on the ports 7000 and 53 that
        // probe() targets.
        server = std::make_unique<Background>(remote.wrap({probeProgram(), "serve", "240", "7000", "53"}));
        // Waiting for "ready" keeps the first probes from racing the server's start; if it never
        // appears the test stops here.
        ASSERT_TRUE(waitUntil([&] { return server->output().contains("ready"); }));
        // Setting the variable in this process too makes registry writes made here, such as
        // allowScripts, use the hive path that is also passed to the manager.
        qputenv("MIREL_REGISTRY_ROOT", hive().toUtf8());
        // The manager, and so the service, live in the local namespace and
        // the resolver sandbox.
        scmd = std::make_unique<Scmd>(ScmdOptions{
            .folder = dir.path(),
            .arguments = {"--no-auto-start"},
            .environment = {"MIREL_REGISTRY_ROOT=" + hive(), "MIREL_EVENTLOG_FILE=" + dir.path() + "/events.jsonl"},
            .wrap = [this](const QStringList &argv) { return local.wrap(box.wrap(argv)); }});
        // The watcher has its own connection to the manager's socket; runTask drives open() to
        // completion before the slot is connected.
        watcher = std::make_unique<scm::AsyncManager>(socket());
        runTask(watcher->open());
        // Names are compared without case, and a state is appended only when it differs from the
        // last one recorded. For example, notifications Running, Running, StopPending are stored
        // as Running, StopPending.
        QObject::connect(watcher.get(), &scm::AsyncManager::statusChanged, watcher.get(),
                         [this](const QString &name, const scm::ServiceStatus &s) {
                             QMutexLocker l(&statesMutex);
                             if (name.compare(service, Qt::CaseInsensitive) == 0 && (states.isEmpty() || states.back() != s.state))
                                 states << s.state;
                         });
    }

    void TearDown() override
    {
        watcher.reset();
        // scmd is null when SetUp stopped on an assertion before creating it; stop allows the
        // manager up to 20000 ms.
        if (scmd)
            scmd->stop(20000);
    }

    QString config(const QString &allowed, const QString &extraInterface = {}) const
    {
        // The multi-argument arg() fills %1 to %5 in one pass, in the order private key, extra
        // line, peer public key, preshared key, allowed IPs.
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.205.0.2/32\nDNS = 198.51.100.2, tunnel.example\n%2\n"
                              "[Peer]\nPublicKey = %3\nPresharedKey = %4\nAllowedIPs = %5\n"
                              "Endpoint = 198.51.100.2:51820\nPersistentKeepalive = 16\n")
            .arg(ours.privateKey, extraInterface, theirs.publicKey, psk, allowed);
    }

    QString writeConfig(const QString &text) const
    {
        // Every call writes the same <tunnel>.conf, so a loop of cases reuses one path and each
        // case overwrites the previous text.
        const QString path = dir.path() + "/" + tunnel + ".conf";
        QFile f(path);
        // Opening WriteOnly truncates the old content; a failed open or write throws instead of
        // returning a path to an unwritten file.
        if (!f.open(QIODevice::WriteOnly) || f.write(text.toUtf8()) < 0)
            throw std::runtime_error("cannot write the configuration");
        return path;
    }

    void allowScripts() const
    {
        using namespace mirel::registry;
        // Sets DangerousScriptExecution to 1 under SOFTWARE\WireGuard in the test hive; the tests
        // that use PostUp or PreDown call this before start.
        Key::openLocalMachine("SOFTWARE", Write).createKey("WireGuard", Write).setDword("DangerousScriptExecution", 1);
    }

    // Installs and starts the service; gives its status once it is past start pending.
    scm::ServiceStatus start(const QString &configPath, const QString &program = svcProgram(), int limitMs = 20000)
    {
        scm::Manager m(socket());
        scm::ServiceConfig c;
        c.name = service;
        c.displayName = "Mirel tunnel " + tunnel;
        c.commandLine = {program, "-service", "-config-file", configPath};
        m.create(c);
        // The watch is registered before the start, so the states recorded include StartPending
        // and what follows it.
        runTask(watcher->watch(service));
        m.start(service);
        scm::ServiceStatus last;
        // Polls until the service leaves StartPending or limitMs passes, then returns the last
        // status. Callers check whether it is Running or Stopped. The SIGTERM test passes 0 and
        // expects StartPending back.
        waitUntil([&] {
            last = m.query(service);
            return last.state != scm::State::StartPending;
        }, std::chrono::milliseconds(limitMs));
        return last;
    }

    scm::ServiceStatus stopService(int limitMs = 20000)
    {
        scm::Manager m(socket());
        m.control(service, scm::Control::Stop);
        // Sends Stop and waits up to limitMs for Stopped; only the status (.first) is returned,
        // and the second element of the pair is dropped.
        return m.waitForState(service, scm::State::Stopped, limitMs).first;
    }

    // Unlike stopService, this sends no control. It is for services that stop on their own or were
    // sent a signal.
    scm::ServiceStatus waitStopped(int limitMs)
    {
        scm::Manager m(socket());
        scm::ServiceStatus s;
        // The assignment inside the predicate keeps the last status queried, so a timeout still
        // returns what was last seen.
        waitUntil([&] { return (s = m.query(service)).state == scm::State::Stopped; }, std::chrono::milliseconds(limitMs));
        return s;
    }

    // Decodes the binary ring log in the test folder into formatted lines joined by newlines. It
    // gives an empty string when log.bin does not exist.
    QString ringLog() const
    {
        QFile f(dir.path() + "/log.bin");
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QStringList out;
        for (const auto &line : mirel::tunnel::readRingLog(f.readAll()))
            out << mirel::tunnel::formatRingLine(line);
        return out.join('\n');
    }

    // Sends one echo request with a 2 s reply wait inside an 8000 ms limit; true only if the ping
    // command succeeds.
    bool ping(const QString &to) const { return local.run({"ping", "-c", "1", "-W", "2", to}, 8000).ok(); }
    bool probe(const QString &kind, const QString &host, const QString &port) const
    {
        // Runs the probe program in the local namespace with kind "tcp" or "udp"; true when it
        // exits successfully within 6000 ms.
        return local.run({probeProgram(), kind, host, port}, 6000).ok();
    }
    // Gives standard output of a command run in the local namespace through must.
    QString inLocal(const QStringList &argv) const { return QString::fromUtf8(local.must(argv).out); }

    // A copy of the service program in a folder of its own, with the adapter
    // library given (or none).
    QString programCopy(const QString &library) const
    {
        // The copy sits alone in bin so a test can pair it with a chosen libmirel.so beside it, or
        // with none. An empty library argument gives the "missing library" case.
        const QString folder = dir.path() + "/bin";
        QDir().mkpath(folder);
        // QFile::copy does not overwrite an existing file, so a second call within one test keeps
        // the first copy.
        QFile::copy(svcProgram(), folder + "/Mirel_svc");
        // Owner read, write and execute are set explicitly so the copied program can be run.
        QFile(folder + "/Mirel_svc").setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (!library.isEmpty())
            QFile::copy(library, folder + "/libmirel.so");
        return folder + "/Mirel_svc";
    }

    // Processes whose command line is exactly argv.
    static QList<pid_t> processesRunning(const QStringList &argv)
    {
        QList<pid_t> out;
        // /proc/<pid>/cmdline ends each argument with a NUL byte, so the arguments joined by NUL
        // plus one trailing NUL must match byte for byte. For example, {"a", "-f", "t"} becomes
        // "a\0-f\0t\0".
        const QByteArray wanted = argv.join(QChar(0)).toUtf8() + '\0';
        QDirIterator procs("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
        while (procs.hasNext()) {
            const QString dirPath = procs.next();
            bool numeric = false;
            // Entries with non-numeric names are skipped through the numeric flag; a process that
            // exits before its cmdline is read fails the open and is skipped.
            const pid_t pid = pid_t(QFileInfo(dirPath).fileName().toInt(&numeric));
            QFile cmd(dirPath + "/cmdline");
            if (numeric && cmd.open(QIODevice::ReadOnly) && cmd.readAll() == wanted)
                out << pid;
        }
        return out;
    }
    // Finds the foreground wireguard-go for this tunnel by its exact command line.
    QList<pid_t> wireguardGo() const { return processesRunning({"/usr/bin/wireguard-go", "-f", tunnel}); }

    // Each check is one piece the tunnel puts in place: the interface, nft tables named mirel_,
    // suppress_prefixlength rules for IPv4 and IPv6, the DNS server in the sandbox's resolv.conf,
    // and the control socket under /var/run/wireguard.
    void expectNothingLeft() const
    {
        EXPECT_FALSE(local.run({"ip", "link", "show", tunnel}).ok());
        EXPECT_FALSE(inLocal({"nft", "list", "tables"}).contains("mirel_"));
        EXPECT_FALSE(inLocal({"ip", "rule"}).contains("suppress_prefixlength"));
        EXPECT_FALSE(inLocal({"ip", "-6", "rule"}).contains("suppress_prefixlength"));
        EXPECT_FALSE(box.resolvConf().contains("198.51.100.2")) << box.resolvConf().constData();
        EXPECT_FALSE(QFile::exists("/var/run/wireguard/" + tunnel + ".sock"));
    }
};

} // namespace

TEST_F(ServiceTunnel, FullTunnelRunsAsConfiguredBlocksOutsideTrafficAndStopsClean)
{
    // Full tunnel: checks the recorded state order, address, MTU, route and DNS. Then it checks
    // that outside traffic is blocked while DNS to the configured server passes, that the stop is
    // clean, and that no secret reaches the ring log.
    const scm::ServiceStatus up = start(writeConfig(config("0.0.0.0/0")));
    ASSERT_EQ(up.state, scm::State::Running) << ringLog().toStdString();
    // A status query can report Running before the watcher's notification arrives, so the test
    // waits for the watcher too.
    waitUntil([&] { QMutexLocker l(&statesMutex); return states.contains(scm::State::Running); });
    {
        QMutexLocker l(&statesMutex);
        // (The watch starts with the state before the start: stopped.)
        const qsizetype first = states.indexOf(scm::State::StartPending);
        // StartPending must be recorded and followed directly by Running, as in Stopped,
        // StartPending, Running.
        ASSERT_GE(first, 0);
        ASSERT_GT(states.size(), first + 1);
        EXPECT_EQ(states[first + 1], scm::State::Running);
    }
    EXPECT_TRUE(ping("10.205.0.1"));
    EXPECT_TRUE(inLocal({"ip", "addr", "show", "dev", tunnel}).contains("inet 10.205.0.2/32"));
    EXPECT_TRUE(inLocal({"ip", "link", "show", tunnel}).contains("mtu 1380 "));  // up0's 1460 less 80
    // "table all" lists routes from every table, so a default route kept outside the main table
    // still counts.
    EXPECT_TRUE(inLocal({"ip", "route", "show", "table", "all", "dev", tunnel}).contains("default"));
    EXPECT_TRUE(box.resolvConf().contains("nameserver 198.51.100.2"));
    EXPECT_TRUE(box.resolvConf().contains("search tunnel.example"));

    struct Probe {
        const char *what;
        std::function<bool()> run;
    } outside[] = {
        {"icmp", [&] { return ping("198.51.100.3"); }},
        {"tcp", [&] { return probe("tcp", "198.51.100.3", "7000"); }},
        {"udp", [&] { return probe("udp", "198.51.100.3", "7000"); }},
        {"dns", [&] { return probe("udp", "198.51.100.3", "53"); }},
    };
    for (const Probe &p : outside)
        EXPECT_FALSE(p.run()) << p.what << " passed while the tunnel runs";
    // The one exception to the block: UDP port 53 on the DNS server named in the configuration.
    EXPECT_TRUE(probe("udp", "198.51.100.2", "53")) << "DNS to the configured server";

    const scm::ServiceStatus down = stopService();
    EXPECT_EQ(down.state, scm::State::Stopped);
    EXPECT_EQ(down.win32ExitCode, 0u);
    EXPECT_EQ(down.serviceSpecificExitCode, 0u);
    expectNothingLeft();
    for (const Probe &p : outside)
        EXPECT_TRUE(p.run()) << p.what << " blocked after STOP";
    const QString log = ringLog();
    EXPECT_TRUE(log.contains("[TUN] [" + tunnel + "]")) << log.toStdString();
    for (const QString &secret : {ours.privateKey, psk})
        EXPECT_FALSE(log.contains(secret) || log.contains(QByteArray::fromBase64(secret.toLatin1()).toHex()));
}

TEST_F(ServiceTunnel, SplitTunnelBlocksNothing)
{
    const scm::ServiceStatus up = start(writeConfig(config("10.0.0.0/8", "MTU = 1400")));
    ASSERT_EQ(up.state, scm::State::Running) << ringLog().toStdString();
    EXPECT_TRUE(ping("10.205.0.1"));
    EXPECT_TRUE(inLocal({"ip", "route", "show", "dev", tunnel}).contains("10.0.0.0/8"));
    EXPECT_TRUE(inLocal({"ip", "link", "show", tunnel}).contains("mtu 1400 "));
    EXPECT_TRUE(ping("198.51.100.3"));
    EXPECT_TRUE(probe("tcp", "198.51.100.3", "7000"));
    EXPECT_TRUE(probe("udp", "198.51.100.3", "53"));
    EXPECT_EQ(stopService().win32ExitCode, 0u);
    expectNothingLeft();
}

// Each case pairs a configuration text and a program with the service-specific code and log text
// the failed start must leave. The win32 code must be 1066 in every case.
TEST_F(ServiceTunnel, FailedStartsStopWithTheirCodes)
{
    allowScripts();
    const QString noLibrary = programCopy({});
    ASSERT_FALSE(QFile::exists("/usr/lib/x86_64-linux-gnu/libmirel.so")) << "an installed library would be found";
    struct Case {
        const char *what;
        QString text;
        QString program;
        quint32 code;
        const char *logged;
    } cases[] = {
        {"bad key", config("0.0.0.0/0").replace(ours.privateKey, "c2hvcnQ="), svcProgram(), 2,
         "Keys must decode to exactly 32 bytes"},
        {"missing library", config("0.0.0.0/0"), noLibrary, 3, "Unable to load library"},
        {"failing PostUp", config("0.0.0.0/0", "PostUp = exit 5"), svcProgram(), 15, "status 5"},
    };
    // Each iteration reuses one service name and one configuration path. The service is removed at
    // the end so the next create starts from nothing.
    for (const Case &c : cases) {
        const scm::ServiceStatus s = start(writeConfig(c.text), c.program);
        // start can return Stopped directly, or a later state if the service had not yet ended, in
        // which case the test waits for Stopped.
        const scm::ServiceStatus end = s.state == scm::State::Stopped ? s : waitStopped(20000);
        EXPECT_EQ(end.state, scm::State::Stopped) << c.what;
        EXPECT_EQ(end.win32ExitCode, 1066u) << c.what;
        EXPECT_EQ(end.serviceSpecificExitCode, c.code) << c.what;
        EXPECT_TRUE(ringLog().contains(c.logged)) << c.what << "\n" << ringLog().toStdString();
        expectNothingLeft();
        scm::Manager(socket()).remove(service);
    }
}

TEST_F(ServiceTunnel, AnInterfaceThatNeverAppearsEndsWithCode3AfterAMinute)
{
    const QString program = programCopy(binaryDir() + "/tests/wgnt/noiface/libmirel.so");
    // The start is allowed 75000 ms because the service waits about a minute for the interface
    // before giving up.
    const scm::ServiceStatus s = start(writeConfig(config("0.0.0.0/0")), program, 75000);
    const scm::ServiceStatus end = s.state == scm::State::Stopped ? s : waitStopped(20000);
    EXPECT_EQ(end.state, scm::State::Stopped);
    EXPECT_EQ(end.serviceSpecificExitCode, 3u);
    // The manager can report Stopped before the watcher records it, so the test waits for the
    // watcher's last state.
    waitUntil([&] { QMutexLocker l(&statesMutex); return states.last() == scm::State::Stopped; });
    {
        QMutexLocker l(&statesMutex);
        EXPECT_FALSE(states.contains(scm::State::Running));
    }
    EXPECT_TRUE(ringLog().contains("TCP/IP interface for adapter did not appear after one minute")) << ringLog().toStdString();
    // Only the nft tables are checked here, not the full expectNothingLeft list.
    EXPECT_FALSE(inLocal({"nft", "list", "tables"}).contains("mirel_"));
}

TEST_F(ServiceTunnel, AStopThatHangsEndsTheProcessAfterThirtySeconds)
{
    allowScripts();
    // PreDown sleeps 120 s, so the stop cannot finish by itself; the test waits up to 45 s for the
    // process to be ended.
    const scm::ServiceStatus up = start(writeConfig(config("10.0.0.0/8", "PreDown = sleep 120")));
    ASSERT_EQ(up.state, scm::State::Running) << ringLog().toStdString();
    scm::Manager(socket()).control(service, scm::Control::Stop);
    const scm::ServiceStatus end = waitStopped(45000);
    EXPECT_EQ(end.state, scm::State::Stopped);
    EXPECT_NE(end.win32ExitCode, 0u);  // ended without reporting stopped
    // kill with signal 0 sends nothing and only tests for the process; a non-zero return means the
    // pid no longer exists.
    EXPECT_TRUE(::kill(pid_t(up.processId), 0) != 0);
    const QString log = ringLog();
    EXPECT_TRUE(log.contains("Stop took longer")) << log.toStdString();
    EXPECT_TRUE(log.contains("thread ")) << log.toStdString();
}

TEST_F(ServiceTunnel, AnEndedDataPlaneStopsTheServiceWithCode3)
{
    const scm::ServiceStatus up = start(writeConfig(config("0.0.0.0/0")));
    ASSERT_EQ(up.state, scm::State::Running) << ringLog().toStdString();
    // Exactly one wireguard-go with this tunnel's command line must exist before it is killed.
    const QList<pid_t> daemons = wireguardGo();
    ASSERT_EQ(daemons.size(), 1);
    // SIGKILL cannot be caught, so the data plane ends at once and the service must notice on its
    // own.
    ASSERT_EQ(::kill(daemons.front(), SIGKILL), 0);

    const scm::ServiceStatus end = waitStopped(20000);
    EXPECT_EQ(end.state, scm::State::Stopped);
    EXPECT_EQ(end.win32ExitCode, 1066u);
    EXPECT_EQ(end.serviceSpecificExitCode, 3u);
    waitUntil([&] { QMutexLocker l(&statesMutex); return states.last() == scm::State::Stopped; });
    {
        QMutexLocker l(&statesMutex);
        // mid(size - 3) takes the last three recorded states, which must be the run's end:
        // Running, StopPending, Stopped.
        EXPECT_EQ(states.mid(states.size() - 3),
                  (QList<scm::State>{scm::State::Running, scm::State::StopPending, scm::State::Stopped}));
    }
    const QString log = ringLog();
    EXPECT_TRUE(log.contains("Unable to create network adapter: TCP/IP interface for adapter went away")) << log.toStdString();
    EXPECT_TRUE(log.contains("wireguard-go for " + tunnel + " ended by signal 9")) << log.toStdString();
    // Reporting Stopped is not enough: the service process itself must also exit.
    EXPECT_TRUE(waitUntil([&] { return ::kill(pid_t(up.processId), 0) != 0; })) << "service process left running";
    expectNothingLeft();
    EXPECT_TRUE(ping("198.51.100.3"));
}

namespace {
// The capability sets of one thread: name -> mask.
QMap<QString, quint64> capabilitySets(const QString &statusPath)
{
    // Reads lines such as "CapEff:\t0000000000001000". left(6) gives the set name, and mid(7)
    // skips the colon, leaving the hex mask once trimmed; that example is bit 12. An unreadable
    // file gives an empty map, which the callers' size checks catch.
    QMap<QString, quint64> sets;
    QFile f(statusPath);
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith("Cap"))
                sets[QString::fromLatin1(line.left(6))] = line.mid(7).trimmed().toULongLong(nullptr, 16);
    return sets;
}

pid_t parentOf(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // "pid (comm) state ppid ...": the name may hold blanks and brackets.
    const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // A missing file or a short line gives 0, which matches no live parent.
    return rest.size() > 1 ? pid_t(rest[1].toInt()) : 0;
}

QList<pid_t> descendantsOf(pid_t root)
{
    // found doubles as the work queue: pids appended during the scan are scanned in turn, so
    // grandchildren are found too.
    QList<pid_t> all, found{root};
    QDirIterator procs("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
    while (procs.hasNext()) {
        bool numeric = false;
        const pid_t pid = pid_t(QFileInfo(procs.next()).fileName().toInt(&numeric));
        if (numeric)
            all << pid;
    }
    // /proc is listed once beforehand, so a process started after the listing is not found;
    // parentOf rereads stat for every pair.
    for (qsizetype i = 0; i < found.size(); ++i)
        for (pid_t pid : all)
            if (parentOf(pid) == found[i] && !found.contains(pid))
                found << pid;
    // The root itself, always found[0], is dropped.
    return found.mid(1);
}

QString commandOf(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    // NUL separators become spaces and the trailing one is trimmed away, so "wg\0-f\0t\0" reads
    // "wg -f t"; a process that is gone gives an empty string.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().replace('\0', ' ')).trimmed() : QString();
}
} // namespace

TEST_F(ServiceTunnel, EveryThreadOfTheServiceAndEveryChildKeepsOnlyNetAdmin)
{
    allowScripts();
    const QString scriptCaps = dir.path() + "/postup-caps";
    const scm::ServiceStatus up =
        start(writeConfig(config("0.0.0.0/0", "PostUp = grep Cap /proc/self/status > '" + scriptCaps + "'")));
    ASSERT_EQ(up.state, scm::State::Running) << ringLog().toStdString();
    // Masks are compared with AND NOT: a set of 0x1400 leaves 0x400 against netAdmin alone, which
    // fails for an ordinary thread.
    const quint64 netAdmin = 1ull << 12, bindService = 1ull << 10;  // CAP_NET_ADMIN, CAP_NET_BIND_SERVICE
    const pid_t svc = pid_t(up.processId);

    const QStringList threads = QDir(QStringLiteral("/proc/%1/task").arg(svc)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    EXPECT_GE(threads.size(), 4);
    for (const QString &tid : threads) {
        const auto sets = capabilitySets(QStringLiteral("/proc/%1/task/%2/status").arg(svc).arg(tid));
        // All five sets (CapInh, CapPrm, CapEff, CapBnd, CapAmb) must be read for each thread, so
        // an empty or partial read fails.
        ASSERT_EQ(sets.size(), 5) << tid.toStdString();
        for (auto it = sets.begin(); it != sets.end(); ++it)
            EXPECT_EQ(it.value() & ~netAdmin, 0u) << "thread " << tid.toStdString() << " " << it.key().toStdString();
    }

    const QList<pid_t> children = descendantsOf(svc);
    bool sawDaemon = false;
    for (pid_t child : children) {
        const QString command = commandOf(child);
        // The tunnel's wireguard-go (run in the foreground) may also bind a
        // listen port below 1024. A passing "wireguard-go --version" probe
        // through a shell is no daemon, nor is its shell a watch process.
        const auto isDaemon = [](const QString &c) { return c.startsWith("/usr/bin/wireguard-go -f "); };
        const bool daemon = isDaemon(command);
        sawDaemon = sawDaemon || daemon;
        // Its watch process holds nothing but may pass both on.
        const bool daemonWatch = std::any_of(children.begin(), children.end(), [&](pid_t p) {
            return parentOf(p) == child && isDaemon(commandOf(p));
        });
        // The daemon and its watch process may hold NET_ADMIN and NET_BIND_SERVICE; every other
        // descendant may hold NET_ADMIN only.
        const quint64 allowed = daemon || daemonWatch ? (netAdmin | bindService) : netAdmin;
        for (const QString &tid : QDir(QStringLiteral("/proc/%1/task").arg(child)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const auto sets = capabilitySets(QStringLiteral("/proc/%1/task/%2/status").arg(child).arg(tid));
            for (auto it = sets.begin(); it != sets.end(); ++it)
                EXPECT_EQ(it.value() & ~allowed, 0u) << command.toStdString() << " thread " << tid.toStdString() << " "
                                                     << it.key().toStdString();
            if (daemonWatch) {
                // For the watch process, the permitted and effective sets must be empty; any
                // allowed bits may remain only in the sets it can pass on.
                EXPECT_EQ(sets.value("CapPrm") | sets.value("CapEff"), 0u) << "the watch process of wireguard-go, " << child << ": " << command.toStdString();
            }
        }
    }
    EXPECT_TRUE(sawDaemon) << children.size();
    // A descendant whose comm is mirel-cleanup must exist next to the service.
    EXPECT_TRUE(std::any_of(children.begin(), children.end(), [](pid_t p) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(p));
        return comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "mirel-cleanup";
    }));

    const auto script = capabilitySets(scriptCaps);
    // All five sets must be present, which also shows PostUp ran and wrote the file.
    ASSERT_EQ(script.size(), 5);
    for (auto it = script.begin(); it != script.end(); ++it)
        EXPECT_EQ(it.value() & ~netAdmin, 0u) << "PostUp " << it.key().toStdString();
    EXPECT_EQ(stopService().win32ExitCode, 0u);
    expectNothingLeft();
}

TEST_F(ServiceTunnel, NothingIsLeftAfterTheServiceIsKilledOrTerminated)
{
    struct Case {
        const char *what;
        int signal;
        // The win32 code expected after the signal: 1067 for SIGKILL, 0 for SIGTERM.
        quint32 win32;  // what the manager records
    } cases[] = {
        {"SIGKILL", SIGKILL, 1067},
        {"SIGTERM", SIGTERM, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const scm::ServiceStatus up = start(writeConfig(config("0.0.0.0/0")));
        ASSERT_EQ(up.state, scm::State::Running) << ringLog().toStdString();
        ASSERT_TRUE(inLocal({"ip", "rule"}).contains("suppress_prefixlength"));
        ASSERT_TRUE(box.resolvConf().contains("nameserver 198.51.100.2"));
        // Held still, the clean-up shows what holds between a crash and its end.
        pid_t cleanup = 0;
        // When several descendants carry the mirel-cleanup name, the last one found is kept.
        for (pid_t p : descendantsOf(pid_t(up.processId))) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(p));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "mirel-cleanup")
                cleanup = p;
        }
        ASSERT_GT(cleanup, 0);
        // Only for SIGKILL is the clean-up process frozen, so the checks below see the state
        // between the crash and the clean-up.
        if (c.signal == SIGKILL) {
            ASSERT_EQ(::kill(cleanup, SIGSTOP), 0);
        }
        ASSERT_EQ(::kill(pid_t(up.processId), c.signal), 0);
        const scm::ServiceStatus end = waitStopped(20000);
        EXPECT_EQ(end.state, scm::State::Stopped);
        EXPECT_EQ(end.win32ExitCode, c.win32);
        EXPECT_TRUE(waitUntil([&] { return ::kill(pid_t(up.processId), 0) != 0; }));
        if (c.signal == SIGKILL) {
            EXPECT_TRUE(waitUntil([&] { return !local.run({"ip", "link", "show", tunnel}).ok(); }));
            // With the clean-up frozen, the interface is gone but the nft tables stay, and outside
            // traffic and DNS stay blocked.
            EXPECT_TRUE(inLocal({"nft", "list", "tables"}).contains("mirel_")) << "the kill switch went with the process";
            EXPECT_FALSE(ping("198.51.100.3")) << "traffic passed outside the tunnel after the crash";
            EXPECT_FALSE(probe("udp", "198.51.100.3", "53"));
            // Resuming the clean-up lets it finish the removal that the wait below polls for.
            ASSERT_EQ(::kill(cleanup, SIGCONT), 0);
        }
        // After a crash the watch processes finish the clean-up on their own.
        waitUntil([&] {
            // Polls up to 10 s for all four pieces to go; its result is ignored because
            // expectNothingLeft then reports what remains.
            return !box.resolvConf().contains("198.51.100.2") && !inLocal({"ip", "rule"}).contains("suppress_prefixlength")
                && !inLocal({"nft", "list", "tables"}).contains("mirel_") && !local.run({"ip", "link", "show", tunnel}).ok();
        }, 10s);
        expectNothingLeft();
        EXPECT_TRUE(ping("198.51.100.3"));
        scm::Manager(socket()).remove(service);
    }
}

TEST_F(ServiceTunnel, NothingIsLeftAfterTheManagerDies)
{
    const scm::ServiceStatus up = start(writeConfig(config("0.0.0.0/0")));
    ASSERT_EQ(up.state, scm::State::Running) << ringLog().toStdString();
    // The watcher is dropped before the manager dies, so the test no longer depends on the socket
    // it held.
    watcher.reset();
    ASSERT_EQ(::kill(pid_t(scmd->pid()), SIGKILL), 0);
    // Once the manager is killed, the service process must exit within 20 s and remove what it set
    // up.
    EXPECT_TRUE(waitUntil([&] { return ::kill(pid_t(up.processId), 0) != 0; }, 20s)) << "service left running";
    waitUntil([&] {
        return !box.resolvConf().contains("198.51.100.2") && !inLocal({"ip", "rule"}).contains("suppress_prefixlength")
            && !inLocal({"nft", "list", "tables"}).contains("mirel_");
    }, 10s);
    expectNothingLeft();
    EXPECT_TRUE(ringLog().contains("Shutting down")) << ringLog().toStdString();
    EXPECT_TRUE(ping("198.51.100.3"));
}

TEST_F(ServiceTunnel, TheKillSwitchHoldsForIpv6AndForwardedTraffic)
{
    // A third namespace routed through the client (a container, say), and
    // IPv6 on the uplink; the far side routes answers back and counts what
    // arrives on its uplink from the routed network.
    NetNs lan{"sf"};
    // lan is a third namespace behind the local one. Its default routes point at lan0's addresses,
    // so its traffic is forwarded by the client once the sysctls below are set.
    Veth inside{local, "lan0", "192.0.2.1/24", lan, "lan1", "192.0.2.2/24"};
    local.must({"ip", "addr", "add", "fd00:2::1/64", "dev", "lan0", "nodad"});
    lan.must({"ip", "addr", "add", "fd00:2::2/64", "dev", "lan1", "nodad"});
    lan.must({"ip", "route", "add", "default", "via", "192.0.2.1"});
    lan.must({"ip", "-6", "route", "add", "default", "via", "fd00:2::1"});
    local.must({"ip", "addr", "add", "fd00:1::1/64", "dev", "up0", "nodad"});
    remote.must({"ip", "addr", "add", "fd00:1::2/64", "dev", "up1", "nodad"});
    remote.must({"ip", "addr", "add", "fd00:1::3/64", "dev", "up1", "nodad"});
    // These remote routes send answers for the routed IPv4 and IPv6 networks back through the
    // local namespace, so forwarded probes can succeed without a tunnel.
    remote.must({"ip", "route", "add", "192.0.2.0/24", "via", "198.51.100.1"});
    remote.must({"ip", "-6", "route", "add", "fd00:2::/64", "via", "fd00:1::1"});
    local.must({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    local.must({"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"});
    // The two counters count packets arriving on up1 from the lan's IPv4 and IPv6 prefixes;
    // seenOutside adds every "counter packets N" in the table, so counts 3 and 4 give 7.
    remote.must({"nft", "add table inet seen; add chain inet seen in { type filter hook input priority 0; }; "
                        "add rule inet seen in iifname up1 ip saddr 192.0.2.0/24 counter; "
                        "add rule inet seen in iifname up1 ip6 saddr fd00:2::/64 counter"});
    auto seenOutside = [&] {
        const QString rules = QString::fromUtf8(remote.must({"nft", "list", "table", "inet", "seen"}).out);
        qint64 packets = 0;
        for (const auto &m : QRegularExpression("counter packets (\\d+)").globalMatch(rules))
            packets += m.captured(1).toLongLong();
        return packets;
    };

    struct Probe {
        const char *what;
        const NetNs *from;
        QStringList argv;
        bool forwarded;
    } probes[] = {
        {"forwarded icmp", &lan, {"ping", "-c", "1", "-W", "2", "198.51.100.3"}, true},
        {"forwarded tcp", &lan, {probeProgram(), "tcp", "198.51.100.3", "7000"}, true},
        {"forwarded udp", &lan, {probeProgram(), "udp", "198.51.100.3", "7000"}, true},
        {"forwarded icmpv6", &lan, {"ping", "-6", "-c", "1", "-W", "2", "fd00:1::3"}, true},
        {"forwarded tcp over IPv6", &lan, {probeProgram(), "tcp", "fd00:1::3", "7000"}, true},
        {"forwarded udp over IPv6", &lan, {probeProgram(), "udp", "fd00:1::3", "7000"}, true},
        {"own icmpv6", &local, {"ping", "-6", "-c", "1", "-W", "2", "fd00:1::3"}, false},
        {"own tcp over IPv6", &local, {probeProgram(), "tcp", "fd00:1::3", "7000"}, false},
        {"own udp over IPv6", &local, {probeProgram(), "udp", "fd00:1::3", "7000"}, false},
        {"own dns over IPv6", &local, {probeProgram(), "udp", "fd00:1::3", "53"}, false},
    };
    // Each probe runs in its own namespace with an 8000 ms limit.
    auto runProbe = [](const Probe &p) { return p.from->run(p.argv, 8000).ok(); };
    // Where a probe must pass, a lost first packet (neighbour discovery on a
    // loaded machine) gets two more tries; a probe that must not pass gets one.
    auto passes = [&](const Probe &p) {
        for (int i = 0; i < 3; ++i)
            if (runProbe(p))
                return true;
        return false;
    };
    // Baseline: every probe must pass without the tunnel, and the counters must already be above
    // zero.
    for (const Probe &p : probes)
        ASSERT_TRUE(passes(p)) << p.what << " does not pass even without a tunnel";
    const qint64 before = seenOutside();
    ASSERT_GT(before, 0);

    const scm::ServiceStatus up = start(writeConfig(config("0.0.0.0/0")));
    ASSERT_EQ(up.state, scm::State::Running) << ringLog().toStdString();
    // A probe that must fail gets a single try.
    for (const Probe &p : probes)
        EXPECT_FALSE(runProbe(p)) << p.what << " passed while the tunnel runs";
    // Unchanged counters show that no packet from the routed network left through the uplink while
    // the tunnel ran.
    EXPECT_EQ(seenOutside(), before) << remote.must({"nft", "list", "table", "inet", "seen"}).out.constData();

    EXPECT_EQ(stopService().win32ExitCode, 0u);
    expectNothingLeft();
    for (const Probe &p : probes)
        EXPECT_TRUE(passes(p)) << p.what << " blocked after STOP";
}

TEST_F(ServiceTunnel, ASigtermWhileStartingEndsTheStartCleanly)
{
    // Nobody answers DNS in the test's namespace: the endpoint's name is
    // retried for 40 s, and the service cannot yet take a STOP meanwhile.
    const scm::ServiceStatus s = start(writeConfig(QString(config("0.0.0.0/0")).replace("198.51.100.2:51820", "peer.invalid:51820")), svcProgram(), 0);
    ASSERT_EQ(s.state, scm::State::StartPending);
    // The signal is sent only once the service has logged its start, so it lands inside the start
    // and not before it.
    ASSERT_TRUE(waitUntil([&] { return ringLog().contains("Starting " + service); }));
    ASSERT_EQ(::kill(pid_t(s.processId), SIGTERM), 0);
    const scm::ServiceStatus end = waitStopped(15000);
    EXPECT_EQ(end.state, scm::State::Stopped);
    EXPECT_EQ(end.win32ExitCode, 0u);
    EXPECT_EQ(end.serviceSpecificExitCode, 0u);
    // No "Unable to resolve" line may appear: the start must end on the SIGTERM and not on a
    // failed name lookup.
    EXPECT_FALSE(ringLog().contains("Unable to resolve")) << ringLog().toStdString();
    expectNothingLeft();
}
