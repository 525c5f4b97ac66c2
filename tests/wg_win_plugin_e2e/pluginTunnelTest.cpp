// The plugin as the client drives it, down to a real tunnel: the bridge and
// the native half on a messenger of the test's own, the service manager (and
// so Mirel_svc) in a network namespace and resolver sandbox of the test, a
// wireguard-go peer in a second namespace.
#include "coroTest.h"
#include "peerNetwork.h"
#include "scmd.h"

#include "dpapi.h"
#include "manager.h"
#include "wgWinPluginNative.h"
#include "wg_win_plugin_method_channel.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

using namespace mirel::test;
using namespace std::chrono_literals;
using mirel::VpnStage;

namespace {

// Runs the bridge and the native half in the test process, linked by messenger; the real Mirel_svc
// runs under a private manager.
class PluginTunnel : public ::testing::Test, protected PeerNetwork {
protected:
    PluginTunnel() : PeerNetwork({.tag = "p", .subnet = "10.206.0", .defaultRoute = true}) {}

    // Holds the manager's files, the registry, the event log and the tunnels folder.
    // expectNoClearSecrets searches all of it.
    QTemporaryDir dir{QDir::tempPath() + "/mirel-pe2e-XXXXXX"};
    ResolvSandbox box;
    std::unique_ptr<Scmd> scmd;
    // Unique: the adapter and its wireguard-go socket are named after it.
    QString tunnel = uniqueName("pt");

    mirel::channels::Messenger messenger;
    std::unique_ptr<mirel::wgnative::WgWinPluginNative> native;
    // Members are initialised in declaration order, so messenger already exists when this runs.
    mirel::WireGuardPluginMethodChannel plugin{messenger.app()};
    std::unique_ptr<mirel::VpnStageStream> stream;
    QList<VpnStage> stages;

    QString socket() const { return scmd->socket(); }
    QString folder() const { return dir.path() + "/tunnels"; }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Through wrap the manager and Mirel_svc run in the local namespace and resolver sandbox.
        scmd = std::make_unique<Scmd>(ScmdOptions{
            .folder = dir.path(),
            .arguments = {"--no-auto-start"},
            .environment = {"MIREL_REGISTRY_ROOT=" + dir.path() + "/registry",
                            "MIREL_EVENTLOG_FILE=" + dir.path() + "/events.jsonl"},
            .wrap = [this](const QStringList &argv) { return local.wrap(box.wrap(argv)); }});

        mirel::wgnative::NativeOptions options;
        options.configFolder = folder();
        options.serviceProgram = binaryDir() + "/tunnel_service/Mirel_svc";
        options.scmSocket = socket();
        native = std::make_unique<mirel::wgnative::WgWinPluginNative>(options, messenger.native());

        // Subscribing before any start lets stages begin with the first stage. The spin gives the
        // subscription time to reach the native half.
        stream = plugin.vpnStageSnapshot();
        QObject::connect(stream->listen(stream.get()), &mirel::VpnStageSubscription::stage,
                         [this](VpnStage s) { stages << s; });
        spin(20ms);
    }

    // Teardown goes in reverse dependency order: the subscription, then the native half, then the
    // manager it talks to.
    void TearDown() override
    {
        stream.reset();
        native.reset();
        if (scmd)
            scmd->stop(20000);
    }

    // The text the client composes for a line.
    QString config(const QString &allowed = "0.0.0.0/0") const
    {
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.206.0.2/32\nDNS = 198.51.100.2\nMTU = 1420\n\n"
                              "[Peer]\nPublicKey = %2\nPresharedKey = %3\nAllowedIPs = %4\n"
                              "Endpoint = 198.51.100.2:51820\nPersistentKeepalive = 16\n")
            .arg(ours.privateKey, theirs.publicKey, psk, allowed);
    }

    // Waits until the count is reached, then compares exactly, so an extra stage arriving by then
    // fails the check.
    bool waitForStages(const QList<VpnStage> &expected, std::chrono::milliseconds limit = 30s)
    {
        return waitUntil([&] { return stages.size() >= expected.size(); }, limit) && stages == expected;
    }

    QString inLocal(const QStringList &argv) const { return QString::fromUtf8(local.must(argv).out); }
    bool ping(const QString &to) const { return local.run({"ping", "-c", "1", "-W", "2", to}, 8000).ok(); }

    // No file the test's folder holds carries the keys in the clear.
    void expectNoClearSecrets() const
    {
        QDirIterator it(dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QByteArray data = f.readAll();
            // Each secret is looked for both as base64 text and as its decoded bytes.
            for (const QString &secret : {ours.privateKey, psk}) {
                EXPECT_FALSE(data.contains(secret.toLatin1())) << f.fileName().toStdString();
                EXPECT_FALSE(data.contains(QByteArray::fromBase64(secret.toLatin1()))) << f.fileName().toStdString();
            }
        }
    }

    // Checks every trace a tunnel leaves: the link, the nft tables, the routing rule, resolver
    // entries, the wireguard-go socket and the stored configuration.
    void expectNothingLeft() const
    {
        EXPECT_FALSE(local.run({"ip", "link", "show", tunnel}).ok());
        EXPECT_FALSE(inLocal({"nft", "list", "tables"}).contains("mirel_"));
        EXPECT_FALSE(inLocal({"ip", "rule"}).contains("suppress_prefixlength"));
        EXPECT_FALSE(box.resolvConf().contains("198.51.100.2")) << box.resolvConf().constData();
        EXPECT_FALSE(QFile::exists("/var/run/wireguard/" + tunnel + ".sock"));
        EXPECT_FALSE(QFile::exists(folder() + "/" + tunnel + ".conf.dpapi"));
    }
};

TEST_F(PluginTunnel, StartBringsATunnelUpAndStopLeavesNothingBehind)
{
    runTask(plugin.initialize(tunnel));
    runTask(plugin.startVpn("198.51.100.2:51820", config(), "wg_win_plugin"), 30s);
    ASSERT_TRUE(waitForStages({VpnStage::connecting, VpnStage::connected})) << stages.size();
    EXPECT_EQ(runTask(plugin.stage()), VpnStage::connected);

    EXPECT_TRUE(ping("10.206.0.1"));
    EXPECT_TRUE(inLocal({"ip", "addr", "show", "dev", tunnel}).contains("inet 10.206.0.2/32"));
    EXPECT_TRUE(box.resolvConf().contains("nameserver 198.51.100.2"));
    EXPECT_FALSE(ping("198.51.100.3")) << "traffic outside the tunnel passed";
    expectNoClearSecrets();
    QFile file(folder() + "/" + tunnel + ".conf.dpapi");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The stored file must decrypt to exactly the text that was passed to startVpn.
    EXPECT_EQ(QString::fromUtf8(mirel::dpapi::unprotect(file.readAll()).data), config());
    file.close();

    mirel::scm::Manager manager(socket());
    // The pid is taken before stopping, so that afterwards kill(pid, 0) can probe whether the
    // process is gone.
    const qint64 pid = manager.query("MIREL$" + tunnel).processId;
    runTask(plugin.stopVpn(), 45s);
    ASSERT_TRUE(waitForStages({VpnStage::connecting, VpnStage::connected, VpnStage::disconnecting,
                               VpnStage::disconnected}));
    EXPECT_EQ(runTask(plugin.stage()), VpnStage::disconnected);
    const auto status = manager.query("MIREL$" + tunnel);
    EXPECT_EQ(status.win32ExitCode, 0u);
    EXPECT_TRUE(waitUntil([&] { return ::kill(pid_t(pid), 0) != 0; }, 5s)) << "service process left running";
    expectNothingLeft();
    expectNoClearSecrets();
    // Reaching the endpoint directly shows that the blocking ended with the tunnel.
    EXPECT_TRUE(ping("198.51.100.2"));
}

TEST_F(PluginTunnel, StartWhileATunnelRunsReplacesIt)
{
    runTask(plugin.initialize(tunnel));
    runTask(plugin.startVpn("198.51.100.2:51820", config(), "wg_win_plugin"), 30s);
    ASSERT_TRUE(waitForStages({VpnStage::connecting, VpnStage::connected}));
    // The same peer as a split tunnel: nothing outside it is blocked then.
    runTask(plugin.startVpn("198.51.100.2:51820", config("10.206.0.0/24"), "wg_win_plugin"), 60s);
    // A replacement goes through a full disconnect before the new connect, giving six stages in
    // all.
    ASSERT_TRUE(waitForStages({VpnStage::connecting, VpnStage::connected, VpnStage::disconnecting,
                               VpnStage::disconnected, VpnStage::connecting, VpnStage::connected}))
        << stages.size();
    EXPECT_TRUE(ping("10.206.0.1"));
    EXPECT_TRUE(ping("198.51.100.2")) << "the first tunnel's firewall rules are still there";
    // The split tunnel leaves no mirel_ table, so the first tunnel's tables are gone too.
    EXPECT_FALSE(inLocal({"nft", "list", "tables"}).contains("mirel_"));
    runTask(plugin.stopVpn(), 45s);
    expectNothingLeft();
}

TEST_F(PluginTunnel, ConfigurationTheServiceRefusesEndsDisconnected)
{
    runTask(plugin.initialize(tunnel));
    // Whether the service has stopped before "start" answers is a matter of
    // moments; when it has, the answer is its failure.
    try {
        // The private key is replaced by a value the service refuses. The catch handles the case
        // where the service has already stopped before start answers.
        runTask(plugin.startVpn("198.51.100.2:51820", QString(config()).replace(ours.privateKey, "c2hvcnQ="),
                                "wg_win_plugin"),
                30s);
    } catch (const mirel::channels::ChannelError &error) {
        EXPECT_EQ(error.code(), "service_failed");
        EXPECT_EQ(error.details().toList(), (QVariantList{1066ull, 2ull}));
    }
    ASSERT_TRUE(waitUntil([&] { return stages.contains(VpnStage::disconnected); }, 30s));
    EXPECT_FALSE(stages.contains(VpnStage::connected));
    EXPECT_EQ(runTask(plugin.stage()), VpnStage::disconnected);
    const auto status = mirel::scm::Manager(socket()).query("MIREL$" + tunnel);
    // The manager keeps the service's last exit codes after it stops.
    EXPECT_EQ(status.win32ExitCode, 1066u);
    EXPECT_EQ(status.serviceSpecificExitCode, 2u);
    expectNothingLeft();
}

} // namespace
