// The road with everything real below it: the registered plugin, its native
// half, the service manager daemon and Mirel_svc running the tunnel, all in
// test namespaces with a resolver sandbox of the test's own.

#include "clientInNamespace.h"
#include "consoleCapture.h"
#include "coroTest.h"
#include "fakeApi.h"
#include "fakeLineServer.h"
#include "netns.h"
#include "override.h"
#include "scmd.h"

#include "pages/home/homeService.h"
#include "pages/login/loginService.h"
#include "service/storage.h"
#include "wgWinPluginNative.h"
#include "wg_win_plugin_platform_interface.h"
#include "rootTest.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;
using namespace mirel;
using namespace mirel::test;

// The test runs the whole connect and disconnect path. The plugin's native half starts Mirel_svc
// through the Scmd manager, which runs inside the client namespace and resolver sandbox. The
// tunnel must then reach the server's WireGuard address, take the handed-out address and set the
// DNS server. Disconnecting must undo each of these.
ROOT_TEST(ConnectServiceEndToEnd, TunnelServiceRunsTheComposedConfiguration)
{
    // QTemporaryDir fills in the trailing XXXXXX itself. The directory holds the registry, event
    // log and tunnel configs of this run only.
    QTemporaryDir dir(QDir::tempPath() + "/mirel-road-XXXXXX");
    ASSERT_TRUE(dir.isValid());
    NetNs client(QStringLiteral("rc"));
    NetNs server(QStringLiteral("rs"));
    Veth link(client, uniqueName("vrc"), "10.204.0.1/24", server, uniqueName("vrs"), "10.204.0.2/24");
    // The tunnel service binds its endpoint traffic to the default route's interface.
    client.must({"ip", "route", "add", "default", "via", "10.204.0.2"});
    // Without the tunnel the server's tunnel address must not be reachable.
    client.must({"ip", "route", "add", "unreachable", "10.78.0.0/24", "metric", "4000"});
    // The resolver sandbox wraps the manager's command line, so the service's resolver changes
    // land in box.resolvConf() instead of the host's file.
    ResolvSandbox box;

    WgPeer::Options so;
    so.ifname = uniqueName("wrs");
    so.keys = WgKeyPair::generate();
    so.address = "10.78.0.1/24";
    so.listenPort = 51820;
    WgPeer serverWg(server, so);

    FakeLineServer lineServer;
    {
        // Sockets stay in the namespace they were created in, so listening inside this scope keeps
        // the line server in the server namespace after the scope ends.
        NetNsScope in(server);
        ASSERT_TRUE(lineServer.listen(QHostAddress("10.204.0.2")));
    }
    // With the interface attached, handing out a peer adds it to so.ifname and removing it takes
    // it off again, which the disconnect checks rely on.
    lineServer.attachWireGuard(server, so.ifname);
    lineServer.setAddressPool("10.78.0.", 2);

    // The manager, and so the tunnel service, live in the client's namespace.
    Scmd scmd({.folder = dir.path(),
               .arguments = {"--no-auto-start"},
               .environment = {"MIREL_REGISTRY_ROOT=" + dir.path() + "/registry",
                               "MIREL_EVENTLOG_FILE=" + dir.path() + "/events.jsonl",
                               "MIREL_DPAPI_MACHINE_KEY=" + qEnvironmentVariable("MIREL_DPAPI_MACHINE_KEY")},
               .wrap = [&](const QStringList &argv) { return client.wrap(box.wrap(argv)); }});
    // The native plugin gets this socket so it talks to this manager and no other.
    const QString socket = scmd.socket();

    wgnative::NativeOptions options;
    options.configFolder = dir.path() + "/tunnels";
    options.serviceProgram = binaryDir() + "/tunnel_service/Mirel_svc";
    options.scmSocket = socket;
    options.stopTimeoutMs = 20000;
    wgnative::WgWinPluginNative native(options);

    mirel::test::ClientInNamespace in(client);
    FakeApi api;
    api.installSettings();
    api.route("POST", "/api/user/line/group/list",
              FakeApi::envelope(0, "ok", QJsonArray{QJsonObject{{"line_ip", "10.204.0.2"},
                                                                {"port", int(lineServer.port())},
                                                                {"dns", "10.78.0.1"}}}));
    // getRouteip stores this answer under routeinfo, and the test reads it back from there.
    api.route("GET", "/api/route/ips", FakeApi::envelope(0, "ok", "10.78.0.0/24"));
    // The nickname and sole_num fields are what the line-server request carries.
    Storage::replaceData("userinfo", QJsonObject{{"username", "u"}, {"nickname", "ab"}, {"sole_num", "12345"}});
    Override plugin(homeService::pluginSeam(), nullptr);
    Override ping(homeService::pingSeam(), nullptr);
    // The capture must be installed before connecting so that the success lines are recorded.
    ConsoleCapture console;

    // The tunnel (and so its interface and UAPI socket) gets a name of this run.
    const QString tunnel = uniqueName("rt");
    runTask(homeService::wgWinPlugin().initialize(tunnel));
    runTask(loginService::getRouteip());
    const QString routes = Storage::getData("routeinfo").value_or(QJsonValue()).toString();
    ASSERT_EQ(routes, "10.78.0.0/24");
    // The chosen line must resolve to the line server's veth address.
    ASSERT_EQ(runTask(homeService::getServerline("3", "c"), 20s).lineAddress, "10.204.0.2");

    // The 60 s bound covers starting the service and the handshake.
    runTask(homeService::winConnect(routes), 60s);
    ASSERT_TRUE(console.lines().contains("Connect success")) << console.lines().join('|').toStdString();
    ASSERT_EQ(lineServer.peers().size(), 1);
    // The peer's public key is kept to check its removal from the server interface.
    const QString peerKey = lineServer.peers().first().publicKey;

    bool pinged = false;
    // Up to ten tries, each waiting 2 s for a reply, give the tunnel time to come up. On failure
    // the test prints the manager output and wg show.
    for (int i = 0; i < 10 && !pinged; ++i)
        pinged = client.run({"ping", "-c", "1", "-W", "2", "10.78.0.1"}, 5000).ok();
    EXPECT_TRUE(pinged) << scmd.output().constData() << client.run({"wg", "show", tunnel}).out.constData();
    const QByteArray addr = client.must({"ip", "addr", "show", "dev", tunnel}).out;
    EXPECT_TRUE(addr.contains("inet " + lineServer.peers().first().address.toLatin1())) << addr.constData();
    // The service sets the resolver once the interface is up; wait for it, bounded.
    EXPECT_TRUE(waitUntil([&] { return box.resolvConf().contains("nameserver 10.78.0.1"); }, 10s))
        << box.resolvConf().constData();

    // Clearing makes the disconnect check see only lines printed after this point.
    console.clear();
    runTask(homeService::winDisconnect(), 60s);
    EXPECT_TRUE(console.lines().contains("Disconnect success")) << console.lines().join('|').toStdString();
    ASSERT_TRUE(waitUntil([&] { return lineServer.peers().isEmpty(); }));
    EXPECT_FALSE(serverWg.show("peers").contains(peerKey));
    // The 20 s wait matches stopTimeoutMs given to the plugin.
    EXPECT_TRUE(waitUntil([&] { return !client.run({"ip", "link", "show", tunnel}).ok(); }, 20s));
    EXPECT_TRUE(waitUntil([&] { return !box.resolvConf().contains("10.78.0.1"); }, 10s));
    EXPECT_FALSE(client.run({"ping", "-c", "1", "-W", "1", "10.78.0.1"}, 5000).ok());
    scmd.stop(20000);
}
