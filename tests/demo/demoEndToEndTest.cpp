// The demo's path without a person: the demo's processes in namespaces of the
// test's own, the client started offscreen as the program starts it, and the
// newcomer's walk through its screens: log-in by SMS, connect, a ping that
// only the tunnel can answer, disconnect, and nothing left behind.
#include "demoSystem.h"
#include "demoWalk.h"

#include "coroTest.h"
#include "override.h"
#include "netns.h"

#include "appWindow.h"
#include "pages/home/homeService.h"
#include "programSteps.h"
#include "service/appSettings.h"
#include "service/httpsClient.h"
#include "widgets/icons.h"
#include "wgWinPluginNative.h"
#include "wg_win_plugin_platform_interface.h"

#include <QApplication>
#include <QDate>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

// The program's start-up on the test's application, with the native half
// pointed at the test's service manager and a tunnel name of this run.
class TestSteps : public ProgramSteps {
public:
    TestSteps(wgnative::NativeOptions native, QString tunnel)
        : ProgramSteps(argc_, nullptr), native_(std::move(native)), tunnel_(std::move(tunnel))
    {
    }
    void initToolkit() override
    {
        QApplication::setQuitOnLastWindowClosed(false);
        initAssets();
        wgnative::WgWinPluginNative::registerWith(native_);
    }
    QCoro::Task<void> initializePlugin() override
    {
        // Unique: the adapter and its wireguard-go socket are named after it.
        co_await homeService::wgWinPlugin().initialize(tunnel_);
    }
    int runEventLoop(QCoro::Task<void> sequence) override
    {
        runTask(std::move(sequence), 30s);
        return 0;
    }

private:
    static inline int argc_ = 0;
    wgnative::NativeOptions native_;
    QString tunnel_;
};

// Bytes the line's interface received from its peers ("wg show transfer").
qint64 receivedBytes(const QString &transfer)
{
    qint64 sum = 0;
    for (const QString &line : transfer.split('\n', Qt::SkipEmptyParts))
        sum += line.split('\t').value(1).toLongLong();
    return sum;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What both sides show of the tunnel, for a failure message.
QString networkState(const DemoSystem &sys)
{
    QString out;
    const auto show = [&out](const NetNs &ns, const QStringList &argv) {
        const ProcResult r = ns.run(argv);
        out += "$ " + argv.join(' ') + " (" + ns.name() + ")\n" + QString::fromUtf8(r.out + r.err);
    };
    for (const NetNs *ns : {&sys.clientNs(), &sys.lineNs()}) {
        show(*ns, {"wg", "show", "all"});
        show(*ns, {"ip", "-4", "addr"});
        show(*ns, {"ip", "rule"});
        show(*ns, {"ip", "-4", "route", "show", "table", "all"});
        show(*ns, {"nft", "list", "ruleset"});
    }
    return out;
}

} // namespace

TEST(DemoEndToEnd, LogInConnectPingDisconnectThroughTheScreens)
{
    const QByteArray machineResolver = readAll("/etc/resolv.conf");
    DemoSystem sys;
    const QString tunnel = uniqueName(QStringLiteral("de"));
    NetNsScope in(sys.clientNs());

    AppSettings settings = AppSettings::current();
    settings.apiBaseUrl = sys.apiBaseUrl();
    settings.extraCaFile = sys.caFile();
    Override apiSettings(AppSettings::seam(), settings);
    HttpsClient refresh; // hands the base URL to the shared client

    wgnative::NativeOptions native;
    native.scmSocket = sys.scmSocket();
    native.configFolder = sys.tunnelFolder();
    native.serviceProgram = binaryDir() + "/tunnel_service/Mirel_svc";
    native.stopTimeoutMs = 25000;
    TestSteps steps(native, tunnel);
    ASSERT_EQ(runMain(&steps, {}), 0);

    demo::WalkOptions options;
    options.smsCode = [&sys] {
        const QRegularExpression re(R"(SMS code for \+8613800000000\b.*: (\S+)\s*$)", QRegularExpression::MultilineOption);
        QString code;
        for (auto it = re.globalMatch(QString::fromUtf8(sys.apiOutput())); it.hasNext();)
            code = it.next().captured(1);
        return code;
    };
    options.lineTunnelAddress = [&sys](const QString &line) {
        for (int i = 0; i < DemoSystem::kLines; ++i)
            if (sys.lineAddress(i) == line)
                return sys.lineTunnelAddress(i);
        return QString();
    };
    options.stepLimit = 60s;
    demo::DemoWalk walk(steps.window(), options);

    walk.logIn();
    // The account of the demo runs for a year.
    const QString nextYear = QString::number(QDate::currentDate().year() + 1);
    EXPECT_TRUE(walk.record().expiryText.startsWith(QStringLiteral("到期时间: ") + nextYear))
        << walk.record().expiryText.toStdString();

    // Each step throws when its screens (home screen and tray icon) do not
    // reach the state it waits for.
    walk.start();
    const demo::WalkRecord &seen = walk.record();
    int line = -1;
    for (int i = 0; i < DemoSystem::kLines; ++i)
        if (sys.lineAddress(i) == seen.lineAddress)
            line = i;
    ASSERT_GE(line, 0) << seen.lineAddress.toStdString();
    EXPECT_TRUE(seen.sawConnecting) << seen.stages.join(',').toStdString();
    EXPECT_TRUE(seen.stages.indexOf("connecting") >= 0
                && seen.stages.indexOf("connecting") < seen.stages.indexOf("connected"))
        << seen.stages.join(',').toStdString();
    // The line handed out one peer, and the client's tunnel carries it.
    EXPECT_TRUE(sys.lineOutput(line).contains("for Demo (100001)")) << sys.lineOutput(line).constData();
    const QStringList peers = sys.lineWg(line, "peers").split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(peers.size(), 1) << sys.lineWg(line, "peers").toStdString();
    EXPECT_TRUE(waitUntil([&] { return sys.clientNs().run({"ip", "link", "show", tunnel}).ok(); }, 5s));
    // With the address the line handed out, and the line's DNS in the
    // manager's own resolver files only.
    const QRegularExpression handedOut(QStringLiteral(R"(for Demo \(100001\): (\S+)/32)"));
    const QString address = handedOut.match(QString::fromUtf8(sys.lineOutput(line))).captured(1);
    ASSERT_FALSE(address.isEmpty()) << sys.lineOutput(line).constData();
    EXPECT_TRUE(sys.clientNs().run({"ip", "-4", "addr", "show", tunnel}).out.contains("inet " + address.toLatin1() + "/32"))
        << sys.clientNs().run({"ip", "-4", "addr", "show", tunnel}).out.constData();
    EXPECT_TRUE(sys.resolver().resolvConf().contains("nameserver " + sys.lineTunnelAddress(line).toLatin1()))
        << sys.resolver().resolvConf().constData();

    const qint64 before = receivedBytes(sys.lineWg(line, "transfer"));
    try {
        walk.ping();
    } catch (const demo::WalkFailed &e) {
        ADD_FAILURE() << e.what() << "\n" << networkState(sys).toStdString();
    }
    EXPECT_TRUE(seen.pingOutput.contains("3 received")) << seen.pingOutput.toStdString();
    // Three echoes of 84 bytes, each inside its WireGuard packet.
    EXPECT_GE(receivedBytes(sys.lineWg(line, "transfer")) - before, 3 * 84);

    walk.stop();
    EXPECT_TRUE(waitUntil([&] { return sys.lineWg(line, "peers").isEmpty(); }, 10s)) << sys.lineWg(line, "peers").toStdString();
    EXPECT_TRUE(sys.lineOutput(line).contains("removal of peer")) << sys.lineOutput(line).constData();

    // The tunnel took everything of its own along.
    EXPECT_TRUE(waitUntil([&] { return !sys.clientNs().run({"ip", "link", "show", tunnel}).ok(); }, 20s));
    EXPECT_FALSE(QFile::exists("/var/run/wireguard/" + tunnel + ".sock"));
    EXPECT_TRUE(waitUntil([&] { return sys.clientNs().run({"nft", "list", "tables"}).out.trimmed().isEmpty(); }, 10s))
        << sys.clientNs().run({"nft", "list", "tables"}).out.constData();
    EXPECT_FALSE(sys.resolver().resolvConf().contains("10.201.")) << sys.resolver().resolvConf().constData();
    EXPECT_FALSE(sys.clientNs().run({"ping", "-c", "1", "-W", "1", sys.lineTunnelAddress(line)}, 5000).ok());
    EXPECT_EQ(sys.stopScmd(), 0) << sys.scmdOutput().constData();
    EXPECT_EQ(readAll("/etc/resolv.conf"), machineResolver);
}
