// The running part of the service body, driven directly (no service manager)
// in throw-away namespaces, with a wireguard-go peer on the far side.
#include "body/tunnelRun.h"
#include "netcfg/scripts.h"
#include "consoleCapture.h"
#include "coroTest.h"
#include "peerNetwork.h"

#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <QFileInfo>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <thread>

using namespace mirel::test;
using namespace mirel::tunnel;
using namespace std::chrono_literals;

namespace {

// One reportStatus call: the state, whether stop is accepted, and the two exit codes.
struct Status {
    RunState state;
    bool acceptStop;
    quint32 win32, specific;
};

// Records every status the body reports. The mutex is needed because reportStatus runs on the run
// thread while the tests read statuses from their own thread. startedAtBoot and databaseLocked
// return fields that the test sets before the run starts.
class FakeHost : public TunnelHost {
public:
    QMutex mutex;
    QList<Status> statuses;
    ConsoleCapture console;  // the body's log lines
    bool atBoot = false, locked = false;

    void reportStatus(RunState s, bool accept, quint32 w, quint32 c) override
    {
        QMutexLocker l(&mutex);
        statuses << Status{s, accept, w, c};
    }
    bool startedAtBoot() override { return atBoot; }
    bool databaseLocked() override { return locked; }
    // True once any reported status had state s, not only the latest one.
    bool reached(RunState s)
    {
        QMutexLocker l(&mutex);
        return std::any_of(statuses.begin(), statuses.end(), [s](const Status &x) { return x.state == s; });
    }
    QString logText() const { return console.text(); }
};

// A length of -1 means no prefix length, as the parser stores it.
IpPrefix pfx(const char *a, int len = -1) { return {QHostAddress(QString::fromLatin1(a)), len}; }
QByteArray raw(const QString &b64) { return QByteArray::fromBase64(b64.toLatin1()); }

struct GateGuard {
    // Installs a script gate that answers allowed for the guard's lifetime; the destructor clears
    // it, so the setting does not carry into later tests.
    explicit GateGuard(bool allowed) { setScriptGate([allowed] { return allowed; }); }
    ~GateGuard() { setScriptGate({}); }
};

// Moves the calling thread into the test's network namespace and into a mount
// namespace of its own where the resolver files are the sandbox's: the body
// drops its privileges on this thread, so it could not enter them itself.
void enterTestNamespaces(const NetNs &ns, const ResolvSandbox &box)
{
    // The network namespace is opened through its named path under /run/netns.
    const QByteArray nsPath = ("/run/netns/" + ns.name()).toUtf8();
    const QByteArray dir = QFileInfo(box.resolvConfPath()).absolutePath().toUtf8();
    const int fd = ::open(nsPath.constData(), O_RDONLY | O_CLOEXEC);
    // Any failure here would point resolvconf at the machine's own files.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir + "/resolv.conf").constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((dir + "/resolvconf.conf").constData(), "/etc/resolvconf.conf", nullptr, MS_BIND, nullptr) != 0)
        std::abort();
    ::close(fd);
}

// Each test gets a fresh PeerNetwork and resolver sandbox. tunnel, runner and exit belong to one
// run, which startRun starts and finish collects.
class TunnelRunTest : public ::testing::Test, protected PeerNetwork {
protected:
    TunnelRunTest() : PeerNetwork({.tag = "b", .subnet = "10.204.0", .defaultRoute = true}) {}

    ResolvSandbox box;
    FakeHost host;
    TunnelRunOptions options;
    std::unique_ptr<TunnelRun> tunnel;
    std::thread runner;
    RunExit exit;
    std::atomic<bool> finished{false};

    void SetUp() override
    {
        // An extra address on the remote side, reached outside the tunnel, used to check what a
        // full tunnel blocks.
        remote.must({"ip", "addr", "add", "198.51.100.3/24", "dev", "up1"});
        options.driverFolders = {binaryDir() + "/tunnel_service"};
        // The wait for the interface; the failure test shortens it.
        options.interfaceLimit = 10s;
        options.dropThreadPrivilegesOnly = true;  // the test process keeps its own
    }
    void TearDown() override
    {
        // A run the test did not stop is stopped here, so join does not hang and the next test
        // starts clean.
        if (runner.joinable()) {
            tunnel->control(RunControl::Stop);
            runner.join();
        }
    }

    // A one-peer config for the far peer with a fresh name on each call; the tests vary only
    // AllowedIPs and a few interface fields.
    Config spec(const QList<IpPrefix> &allowed) const
    {
        Config s;
        s.name = uniqueName("bt");
        s.interface.privateKey = raw(ours.privateKey);
        s.interface.addresses = {pfx("10.204.0.2", 32)};
        s.interface.dns = {QHostAddress("198.51.100.2")};
        s.interface.dnsSearch = {"tunnel.example"};
        PeerConfig p;
        p.publicKey = raw(theirs.publicKey);
        p.presharedKey = raw(psk);
        p.endpoint = Endpoint{"198.51.100.2", 51820};
        p.persistentKeepalive = 16;
        p.allowedIps = allowed;
        s.peers = {p};
        return s;
    }

    // Runs the tunnel on a thread of its own inside "local" (as the service's
    // tunnel task runs); the thread gives up its privileges, not the test's.
    void startRun(Config s)
    {
        tunnel = std::make_unique<TunnelRun>(host, options);
        // s is moved into the thread; exit is written there and read only after the join in
        // finish().
        runner = std::thread([this, s = std::move(s)] {
            enterTestNamespaces(local, box);
            exit = tunnel->run(s);
            finished = true;
        });
    }
    RunExit finish()
    {
        runner.join();
        return exit;
    }
    // One ping with a 2 s reply wait, run in local under an 8 s limit; the result is whether the
    // command succeeded.
    bool ping(const QString &to) const { return local.run({"ping", "-c", "1", "-W", "2", to}, 8000).ok(); }
    bool probe(const QString &kind, const QString &host, const QString &port) const
    {
        // Runs the probe helper in local under a 6 s limit; only its success is used.
        return local.run({binaryDir() + "/tests/bin/mirel_probe", kind, host, port}, 6000).ok();
    }
    // The command's standard output, decoded as UTF-8.
    QString inLocal(const QStringList &argv) const { return QString::fromUtf8(local.must(argv).out); }
};

} // namespace

TEST_F(TunnelRunTest, FullTunnelRunsBlocksTheRestAndLeavesNothingAfterStop)
{
    // The server on remote must report ready before the run starts, so the later probes have
    // something to reach.
    Background server(remote.wrap({binaryDir() + "/tests/bin/mirel_probe", "serve", "90", "7000", "53"}));
    ASSERT_TRUE(waitUntil([&] { return server.output().contains("ready"); }));
    Config s = spec({pfx("0.0.0.0", 0)});
    startRun(s);
    ASSERT_TRUE(waitUntil([&] { return host.reached(RunState::Running); }, 15s)) << host.logText().toStdString();
    {
        QMutexLocker l(&host.mutex);
        // There is at least a pending report and then the running one; the first must be
        // StartPending and the latest must accept stop.
        ASSERT_GE(host.statuses.size(), 2);
        EXPECT_EQ(host.statuses.front().state, RunState::StartPending);
        EXPECT_TRUE(host.statuses.back().acceptStop);
    }
    EXPECT_TRUE(ping("10.204.0.1"));
    const QString link = inLocal({"ip", "addr", "show", "dev", s.name});
    EXPECT_TRUE(link.contains("inet 10.204.0.2/32"));
    EXPECT_TRUE(link.contains("mtu 1420"));  // followed: up0's 1500 less 80
    EXPECT_TRUE(box.resolvConf().contains("nameserver 198.51.100.2"));
    EXPECT_TRUE(box.resolvConf().contains("search tunnel.example"));
    // Outside the tunnel: all dropped, DNS to the configured server excepted.
    EXPECT_FALSE(ping("198.51.100.3"));
    EXPECT_FALSE(probe("tcp", "198.51.100.3", "7000"));
    EXPECT_FALSE(probe("udp", "198.51.100.3", "7000"));
    EXPECT_FALSE(probe("udp", "198.51.100.3", "53"));
    EXPECT_TRUE(probe("udp", "198.51.100.2", "53"));
    // The private key must not appear in hex in the body's log.
    EXPECT_FALSE(host.logText().contains(raw(ours.privateKey).toHex()));

    // Interrogate is sent during the run, before Stop ends it, and the clean exit below shows it
    // did not end the run.
    tunnel->control(RunControl::Interrogate);
    tunnel->control(RunControl::Stop);
    const RunExit e = finish();
    EXPECT_EQ(e.win32ExitCode, 0u);
    EXPECT_EQ(e.serviceSpecificExitCode, 0u);
    EXPECT_EQ(host.statuses.back().state, RunState::Stopped);
    // After stop the interface, the mirel_ nftables table, the suppress_prefixlength rule and the
    // DNS entry are all gone, and the traffic blocked before now passes.
    EXPECT_FALSE(local.run({"ip", "link", "show", s.name}).ok());
    EXPECT_FALSE(inLocal({"nft", "list", "tables"}).contains("mirel_"));
    EXPECT_FALSE(inLocal({"ip", "rule"}).contains("suppress_prefixlength"));
    EXPECT_FALSE(box.resolvConf().contains("198.51.100.2"));
    EXPECT_TRUE(ping("198.51.100.3"));
    EXPECT_TRUE(probe("tcp", "198.51.100.3", "7000"));
    EXPECT_TRUE(probe("udp", "198.51.100.3", "53"));
}

TEST_F(TunnelRunTest, SplitTunnelRestrictsNothing)
{
    // A split tunnel with an explicit MTU, which is used as given.
    Config s = spec({pfx("10.0.0.0", 8)});
    s.interface.mtu = 1380;
    startRun(s);
    ASSERT_TRUE(waitUntil([&] { return host.reached(RunState::Running); }, 15s)) << host.logText().toStdString();
    EXPECT_TRUE(ping("10.204.0.1"));
    EXPECT_TRUE(ping("198.51.100.3"));
    EXPECT_TRUE(inLocal({"ip", "route", "show", "dev", s.name}).contains("10.0.0.0/8"));
    EXPECT_TRUE(inLocal({"ip", "link", "show", s.name}).contains("mtu 1380"));
    // Without a default route, no firewall table is created.
    EXPECT_FALSE(inLocal({"nft", "list", "tables"}).contains("mirel_"));
}

TEST_F(TunnelRunTest, FailuresEndWithTheirCodesInOrder)
{
    QTemporaryDir empty;
    struct Case {
        const char *what;
        std::function<void(Config &, TunnelRunOptions &)> change;
        quint32 code;
        const char *logged;
    } cases[] = {
        {"missing library", [&](Config &, TunnelRunOptions &o) { o.driverFolders = {empty.path()}; }, 3,
         "Unable to create network adapter: Unable to load library"},
        {"interface never appears",
         [](Config &, TunnelRunOptions &o) {
             o.driverFolders = {binaryDir() + "/tests/wgnt/noiface"};
             o.interfaceLimit = 500ms;
         },
         3, "TCP/IP interface for adapter did not appear after one minute"},
        {"failing PostUp", [](Config &s, TunnelRunOptions &) { s.interface.postUp = "echo nope; exit 4"; }, 15,
         "An error occurred while running a configuration script command: Command exited with status 4"},
        {"failing PreUp", [](Config &s, TunnelRunOptions &) { s.interface.preUp = "exit 9"; }, 15, "Command exited with status 9"},
    };
    // The gate stays open for all four cases.
    GateGuard gate(true);
    for (const Case &c : cases) {
        FakeHost h;
        TunnelRunOptions o = options;
        Config s = spec({pfx("0.0.0.0", 0)});
        c.change(s, o);
        TunnelRun run(h, o);
        RunExit e;
        // The run needs its own thread because enterTestNamespaces moves only the calling thread
        // and the body drops privileges on the thread it runs on.
        std::thread t([&] {
            enterTestNamespaces(local, box);
            e = run.run(s);
        });
        t.join();
        EXPECT_EQ(e.win32ExitCode, 1066u) << c.what;
        EXPECT_EQ(e.serviceSpecificExitCode, c.code) << c.what;
        EXPECT_TRUE(h.logText().contains(c.logged)) << c.what << "\n" << h.logText().toStdString();
        EXPECT_FALSE(h.reached(RunState::Running)) << c.what;
        // A failed start still ends with Stopped, carrying the same specific code.
        EXPECT_EQ(h.statuses.back().state, RunState::Stopped) << c.what;
        EXPECT_EQ(h.statuses.back().specific, c.code) << c.what;
        // Nothing of the failed start is left.
        EXPECT_FALSE(inLocal({"nft", "list", "tables"}).contains("mirel_")) << c.what;
        EXPECT_FALSE(local.run({"ip", "link", "show", s.name}).ok()) << c.what;
        EXPECT_FALSE(box.resolvConf().contains("198.51.100.2")) << c.what;
    }
}

TEST_F(TunnelRunTest, ScriptsRunInOrderWithTheTunnelNameAndAHungStopWritesTheStacks)
{
    // Each script appends its name and $WIREGUARD_TUNNEL_NAME to trace. PreDown then sleeps 2 s,
    // longer than the 300 ms stop limit, so onStopTimeout fires and the log gains thread stacks.
    // The stop still completes with code 0, and PostDown still runs last.
    QTemporaryDir dir;
    const QString trace = dir.path() + "/trace";
    GateGuard gate(true);
    Config s = spec({pfx("10.0.0.0", 8)});
    InterfaceConfig &ifc = s.interface;
    for (auto [field, word] : {std::pair{&ifc.preUp, "preup"}, {&ifc.postUp, "postup"}, {&ifc.postDown, "postdown"}})
        *field = QStringLiteral("echo %1 $WIREGUARD_TUNNEL_NAME >> '%2'").arg(word, trace);
    ifc.preDown = QStringLiteral("echo predown $WIREGUARD_TUNNEL_NAME >> '%1'; sleep 2").arg(trace);
    std::atomic<bool> timedOut{false};
    options.stopLimit = 300ms;
    options.onStopTimeout = [&] { timedOut = true; };
    startRun(s);
    ASSERT_TRUE(waitUntil([&] { return host.reached(RunState::Running); }, 15s)) << host.logText().toStdString();
    tunnel->control(RunControl::Stop);
    const RunExit e = finish();
    EXPECT_EQ(e.win32ExitCode, 0u);
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(host.logText().contains("thread ")) << host.logText().toStdString();
    QFile f(trace);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString n = s.name;
    // The order proves PreUp runs before PostUp and PreDown before PostDown, each with the
    // tunnel's name.
    EXPECT_EQ(QString::fromUtf8(f.readAll()),
              QStringLiteral("preup %1\npostup %1\npredown %1\npostdown %1\n").arg(n));
}

TEST_F(TunnelRunTest, StartedAtBootWithALockedDatabaseReportsRunningAtOnce)
{
    // Started at boot with a locked database, the first report is already Running but does not yet
    // accept stop.
    host.atBoot = true;
    host.locked = true;
    startRun(spec({pfx("10.0.0.0", 8)}));
    ASSERT_TRUE(waitUntil([&] { QMutexLocker l(&host.mutex); return host.statuses.size() >= 2; }, 15s));
    QMutexLocker l(&host.mutex);
    EXPECT_EQ(host.statuses[0].state, RunState::Running);
    EXPECT_FALSE(host.statuses[0].acceptStop);
}
