// The whole road inside test namespaces: the fake API serves the lines and
// routes, the fake line server and its WireGuard side run in a second
// namespace, and the road's configuration text brings a real tunnel up
// through the plugin's channels. The native side here is a small stand-in
// that runs the text with wireguard-go and `wg setconf` in the client's
// namespace, so the text is checked by WireGuard itself.

#include "clientInNamespace.h"
#include "consoleCapture.h"
#include "coroTest.h"
#include "fakeApi.h"
#include "fakeLineServer.h"
#include "netns.h"
#include "override.h"

#include "methodChannel.h"
#include "pages/home/homeService.h"
#include "pages/login/loginService.h"
#include "service/storage.h"
#include "rootTest.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;
using namespace mirel;
using mirel::test::FakeApi;
using mirel::test::FakeLineServer;
using mirel::test::NetNs;
using mirel::test::NetNsScope;
using mirel::test::runTask;
using mirel::test::uniqueName;
using mirel::test::WgKeyPair;
using mirel::test::WgPeer;

namespace {

// wg-quick's split of a configuration text: the interface's address and MTU,
// and the rest in the form `wg setconf` takes.
struct SplitConfig {
    QString address;
    QString mtu;
    QStringList allowedIps;
    QString privateKey;
    QString wgConf;
};

SplitConfig splitConfig(const QString &text)
{
    SplitConfig out;
    for (const QString &raw : text.split('\n')) {
        const QString line = raw.trimmed();
        const qsizetype eq = line.indexOf('=');
        const QString key = eq < 0 ? line : line.left(eq).trimmed();
        const QString value = eq < 0 ? QString() : line.mid(eq + 1).trimmed();
        if (key == "Address") {
            out.address = value;
        } else if (key == "MTU") {
            out.mtu = value;
        } else if (key == "DNS") {
            // Resolver set-up is the tunnel service's; not done here.
        } else {
            if (key == "AllowedIPs")
                for (const QString &ip : value.split(',', Qt::SkipEmptyParts))
                    out.allowedIps << ip.trimmed();
            if (key == "PrivateKey")
                out.privateKey = value;
            out.wgConf += raw + '\n';
        }
    }
    return out;
}

// Answers "wg_win_plugin" on the native side of the process's messenger.
class StandInNative {
public:
    explicit StandInNative(const NetNs &ns) : m_ns(ns), m_channel("wg_win_plugin", channels::Messenger::instance().native())
    {
        m_channel.setMethodCallHandler([this](const channels::MethodCall &call, channels::MethodResult result) {
            calls << call.method;
            try {
                if (call.method == "start")
                    start(call.arguments.value<channels::OrderedMap>());
                else if (call.method == "stop")
                    m_tunnel.reset();
                result.success();
            } catch (const std::exception &e) {
                result.error("native_failed", QString::fromUtf8(e.what()));
            }
        });
    }
    ~StandInNative() { m_channel.setMethodCallHandler({}); }

    bool up() const { return bool(m_tunnel); }
    const QString &ifname() const { return m_ifname; }

    QStringList calls;
    channels::OrderedMap startArguments;

private:
    void start(const channels::OrderedMap &args)
    {
        startArguments = args;
        const SplitConfig c = splitConfig(args.value("wgQuickConfig").toString());
        m_ifname = uniqueName("wgc");
        WgPeer::Options o;
        o.ifname = m_ifname;
        o.keys.privateKey = c.privateKey;
        o.address = c.address;
        m_tunnel = std::make_unique<WgPeer>(m_ns, o);
        m_ns.must({"wg", "setconf", m_ifname, "/dev/stdin"}, 5000, c.wgConf.toLatin1());
        m_ns.must({"ip", "link", "set", m_ifname, "mtu", c.mtu});
        for (const QString &ip : c.allowedIps)
            m_ns.must({"ip", "route", "replace", ip, "dev", m_ifname});
    }

    const NetNs &m_ns;
    channels::MethodChannel m_channel;
    std::unique_ptr<WgPeer> m_tunnel;
    QString m_ifname;
};

bool pingsThrough(const NetNs &ns, const QString &address)
{
    // Bounded: the first handshake may take a moment.
    for (int i = 0; i < 5; ++i)
        if (ns.run({"ping", "-c", "1", "-W", "2", address}, 5000).ok())
            return true;
    return false;
}

} // namespace

ROOT_TEST(ConnectEndToEnd, ConnectBringsUpATunnelAndDisconnectRemovesThePeer)
{
    NetNs client(QStringLiteral("ec"));
    NetNs server(QStringLiteral("es"));
    mirel::test::Veth link(client, uniqueName("vec"), "10.203.0.1/24", server, uniqueName("ves"), "10.203.0.2/24");

    WgPeer::Options so;
    so.ifname = uniqueName("wgs");
    so.keys = WgKeyPair::generate();
    so.address = "10.77.0.1/24";
    so.listenPort = 51820;
    WgPeer serverWg(server, so);

    FakeLineServer lineServer;
    {
        NetNsScope in(server);
        ASSERT_TRUE(lineServer.listen(QHostAddress("10.203.0.2")));
    }
    lineServer.attachWireGuard(server, so.ifname);

    // From here the test's thread, its sockets and its children are the client's.
    mirel::test::ClientInNamespace in(client);
    FakeApi api;
    api.installSettings();
    api.route("POST", "/api/user/line/group/list",
              FakeApi::envelope(0, "ok", QJsonArray{QJsonObject{{"line_ip", "10.203.0.2"},
                                                                {"port", int(lineServer.port())},
                                                                {"dns", "10.77.0.1"}}}));
    api.route("GET", "/api/route/ips", FakeApi::envelope(0, "ok", "10.77.0.0/24"));
    Storage::replaceData("userinfo", QJsonObject{{"username", "u"}, {"nickname", "ab"}, {"sole_num", "12345"}});

    StandInNative native(client);
    mirel::test::Override plugin(homeService::pluginSeam(), nullptr); // the registered plugin over its channels
    mirel::test::Override ping(homeService::pingSeam(), nullptr);      // the real ping program
    mirel::test::ConsoleCapture console;

    runTask(loginService::getRouteip());
    const QString routes = Storage::getData("routeinfo").value_or(QJsonValue()).toString();
    ASSERT_EQ(routes, "10.77.0.0/24");
    const Line chosen = runTask(homeService::getServerline("3", "中国"), 20s);
    ASSERT_EQ(chosen.lineAddress, "10.203.0.2");

    runTask(homeService::winConnect(routes), 30s);
    ASSERT_TRUE(console.lines().contains("Connect success")) << console.lines().join('|').toStdString();
    ASSERT_TRUE(native.up());
    EXPECT_EQ(native.startArguments.keys(), (QStringList{"serverAddress", "wgQuickConfig", "providerBundleIdentifier"}));
    EXPECT_EQ(native.startArguments.value("serverAddress").toString(), "10.203.0.2:51820");
    EXPECT_EQ(native.startArguments.value("providerBundleIdentifier").toString(), "wg_win_plugin");
    EXPECT_TRUE(native.startArguments.value("wgQuickConfig").toString().contains("\nDNS = 10.77.0.1\n"));

    ASSERT_EQ(lineServer.peers().size(), 1);
    const QString peerKey = lineServer.peers().first().publicKey;
    EXPECT_TRUE(pingsThrough(client, "10.77.0.1"));
    EXPECT_TRUE(serverWg.show("latest-handshakes").contains(peerKey));

    console.clear();
    runTask(homeService::winDisconnect(), 30s);
    EXPECT_TRUE(console.lines().contains("Disconnect success")) << console.lines().join('|').toStdString();
    EXPECT_EQ(native.calls.last(), "stop");
    EXPECT_FALSE(native.up());
    ASSERT_TRUE(mirel::test::waitUntil([&] { return lineServer.peers().isEmpty(); }));
    EXPECT_FALSE(serverWg.show("peers").contains(peerKey));
    EXPECT_FALSE(client.run({"ping", "-c", "1", "-W", "1", "10.77.0.1"}, 5000).ok());
}
