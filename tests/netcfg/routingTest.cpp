/*
 * Tests the tunnel routing layer: followedMtu is checked as a plain table of cases, and the root
 * tests drive a Routing object inside a network namespace, then read the result back with ip
 * commands. Most tests enter the fixture's local namespace before constructing Routing and use its
 * tun device tn0 through link(). The routes test instead builds a fresh namespace per case, with a
 * veth pair named tn0/tn1. Together the tests cover address setting, routes per table choice, the
 * fwmark-based default-route split, and MTU selection.
 */
#include "netcfgFixture.h"
#include "netcfg/routing.h"
#include "rootTest.h"

using namespace mirel::test;
using namespace mirel::tunnel;

namespace {
// A len of -1 leaves the prefix length unset; the address test shows setAddresses then gives a
// single host (/32 for IPv4).
IpPrefix pfx(const char *addr, int len = -1) { return {QHostAddress(QString::fromLatin1(addr)), len}; }

// A configuration whose peers route the given prefixes.
Config routing(QList<QList<IpPrefix>> peerAllowedIps, RouteTable table = RouteTable::Auto, quint32 number = 0)
{
    Config c;
    c.interface.table = table;
    c.interface.tableNumber = number;
    for (QList<IpPrefix> &allowed : peerAllowedIps) {
        PeerConfig p;
        p.allowedIps = std::move(allowed);
        c.peers << p;
    }
    return c;
}

class RoutingTest : public NetcfgFixture {
protected:
    // Name tn0 and the fixture's tunIndex, with the third field left 0.
    TunnelLink link() const { return {"tn0", tunIndex, 0}; }
};
} // namespace

// Traced: 1500-80=1420, and 1200-80=1120 stays above the IPv4 floor. 600-80=520 is raised to the
// IPv4 floor 576, and IPv6 1300-80=1220 is raised to 1280. With no route MTU (nullopt) the result
// is 1420, the same as for 1500.
TEST(FollowedMtu, IsTheRouteMtuLess80WithTheFamilyFloors)
{
    struct Case {
        std::optional<int> link;
        bool v6;
        int expected;
    } cases[] = {
        {1500, false, 1420}, {1400, false, 1320}, {600, false, 576}, {1300, true, 1280},
        {9000, true, 8920},  {std::nullopt, false, 1420}, {1200, false, 1120},
    };
    for (const Case &c : cases)
        EXPECT_EQ(followedMtu(c.link, c.v6), c.expected) << (c.link ? *c.link : -1) << " v6=" << c.v6;
}

ROOT_TEST_F(RoutingTest, SetsEachAddressOnceAndIpv6WithoutWaitingForDad)
{
    NetNsScope in(local);
    Routing r;
    ASSERT_TRUE(r.ok());
    InterfaceConfig n;
    n.addresses = {pfx("10.66.0.2", 32), pfx("fd00:66::2", 64), pfx("10.66.0.2", 32), pfx("10.66.1.2")};
    QString error;
    ASSERT_TRUE(r.setAddresses(link(), n, &error)) << error.toStdString();
    const QString shown = inLocal({"ip", "addr", "show", "dev", "tn0"});
    EXPECT_EQ(shown.count("inet 10.66.0.2/32"), 1);
    EXPECT_TRUE(shown.contains("inet 10.66.1.2/32"));  // no prefix: a single host
    EXPECT_TRUE(shown.contains("inet6 fd00:66::2/64"));
    // Cuts from the IPv6 address to the end of its line, so only that address's flags are checked
    // for tentative (DAD still running).
    const QString v6Line = shown.mid(shown.indexOf("fd00:66::2/64")).section('\n', 0, 0);
    EXPECT_FALSE(v6Line.contains("tentative")) << v6Line.toStdString();
    // Setting them again (a restart of the set-up) is no error.
    EXPECT_TRUE(r.setAddresses(link(), n, &error)) << error.toStdString();
}

ROOT_TEST_F(RoutingTest, AddsOneRoutePerAllowedIpInTheTableAsked)
{
    struct Case {
        const char *what;
        RouteTable table;
        quint32 number;
        const char *showTable;
        bool expectRoutes;
    } cases[] = {
        {"auto", RouteTable::Auto, 0, "main", true},
        {"main", RouteTable::Main, 0, "main", true},
        {"numbered", RouteTable::Number, 1234, "1234", true},
        {"off", RouteTable::Off, 0, "main", false},
    };
    // A new namespace per case keeps routes from the previous table choice out of this one's
    // check.
    for (const Case &c : cases) {
        NetNs ns("rt");
        ns.must({"ip", "link", "add", "tn0", "type", "veth", "peer", "name", "tn1"});
        ns.must({"ip", "link", "set", "tn0", "up"});
        NetNsScope in(ns);
        Routing r;
        const TunnelLink n{"tn0", if_nametoindex("tn0"), 0};
        // Two peers; host bits and a repeated network are tidied.
        const Config config = routing(
            {{pfx("10.0.0.0", 8), pfx("192.168.7.1", 24)}, {pfx("192.168.7.0", 24), pfx("fd00:1::", 48)}}, c.table, c.number);
        QString error;
        ASSERT_TRUE(r.setRoutes(n, config, &error)) << c.what << ": " << error.toStdString();
        const QString v4 = QString::fromUtf8(ns.must({"ip", "route", "show", "table", c.showTable, "dev", "tn0"}).out);
        const QString v6 = QString::fromUtf8(ns.must({"ip", "-6", "route", "show", "table", c.showTable, "dev", "tn0"}).out);
        EXPECT_EQ(v4.contains("10.0.0.0/8"), c.expectRoutes) << c.what << v4.toStdString();
        EXPECT_EQ(v4.count("192.168.7.0/24"), c.expectRoutes ? 1 : 0) << c.what << v4.toStdString();
        EXPECT_EQ(v6.contains("fd00:1::/48"), c.expectRoutes) << c.what << v6.toStdString();
    }
}

ROOT_TEST_F(RoutingTest, DefaultRoutesLeaveTheTunnelsOwnPacketsAndSpecificRoutesOutside)
{
    // A default gateway on the uplink, which the tunnel's catch-all routes must not capture.
    local.must({"ip", "route", "add", "default", "via", "198.51.100.2"});
    NetNsScope in(local);
    Routing r;
    TunnelLink n = link();
    // The free table number doubles as the fwmark, and it is expected to be at least 51820.
    n.fwmark = r.freeTable();
    EXPECT_GE(n.fwmark, 51820u);
    const Config config = routing({{pfx("0.0.0.0", 0), pfx("::", 0)}});
    QString error;
    ASSERT_TRUE(r.setRoutes(n, config, &error)) << error.toStdString();
    const QString mark = QString::number(n.fwmark);

    auto routeGet = [&](QStringList args) { return inLocal(QStringList{"ip", "route", "get"} + args); };
    // Unmarked traffic goes into the tunnel. Packets carrying the mark use the uplink, and the
    // gateway's own address keeps its more specific main-table route.
    EXPECT_TRUE(routeGet({"203.0.113.9"}).contains("dev tn0")) << routeGet({"203.0.113.9"}).toStdString();
    EXPECT_TRUE(routeGet({"203.0.113.9", "mark", mark}).contains("dev up0"));  // own packets
    EXPECT_TRUE(routeGet({"198.51.100.2"}).contains("dev up0"));               // on-link stays
    EXPECT_TRUE(inLocal({"ip", "-6", "route", "show", "table", mark}).contains("default dev tn0"));
    // Once the number is in use, freeTable must hand out another one.
    EXPECT_NE(r.freeTable(), n.fwmark);

    r.removeRules();
    // removeRules must drop both families' lookup rules and the suppress_prefixlength rule.
    EXPECT_FALSE(inLocal({"ip", "rule"}).contains("lookup " + mark));
    EXPECT_FALSE(inLocal({"ip", "-6", "rule"}).contains("lookup " + mark));
    EXPECT_FALSE(inLocal({"ip", "rule"}).contains("suppress_prefixlength"));
}

ROOT_TEST_F(RoutingTest, MtuFollowsTheBestDefaultRouteOfAnotherInterface)
{
    local.must({"ip", "link", "set", "up0", "mtu", "1400"});
    local.must({"ip", "route", "add", "default", "via", "198.51.100.2", "metric", "10"});
    // The tunnel's own default route is no guide, even when preferred.
    local.must({"ip", "route", "add", "default", "dev", "tn0", "metric", "5"});
    NetNsScope in(local);
    Routing r;
    struct Case {
        const char *what;
        quint16 configured;
        QList<IpPrefix> addresses;
        int upMtu;
        int expected;
    } cases[] = {
        {"followed", 0, {pfx("10.9.0.2", 32)}, 1400, 1320},
        {"configured", 1380, {pfx("10.9.0.2", 32)}, 1400, 1380},
        {"ipv4 floor", 0, {pfx("10.9.0.2", 32)}, 620, 576},
        {"ipv6 floor", 0, {pfx("fd00::2", 64)}, 1300, 1280},
    };
    for (const Case &c : cases) {
        local.must({"ip", "link", "set", "up0", "mtu", QString::number(c.upMtu)});
        InterfaceConfig n;
        n.mtu = c.configured;
        n.addresses = c.addresses;
        QString error;
        const auto set = r.setMtu(link(), n, &error);
        ASSERT_TRUE(set) << c.what << error.toStdString();
        EXPECT_EQ(*set, c.expected) << c.what;
        // The trailing space stops, say, 1320 from matching 13200.
        EXPECT_TRUE(inLocal({"ip", "link", "show", "tn0"}).contains(QStringLiteral("mtu %1 ").arg(c.expected))) << c.what;
    }
}
