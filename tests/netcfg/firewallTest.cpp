/*
 * Tests the nftables firewall that confines a full tunnel, first through the pure decision and
 * ruleset text, then with real traffic between two network namespaces. tunnel() builds
 * configurations that differ in peer count, route scope, DNS servers and route table mode, and
 * firewallRestricts and firewallRuleset are checked on them directly. FirewallTraffic starts
 * mirel_probe as an echo server in the remote namespace and probes it from local. It checks which
 * traffic passes while a Firewall is enabled, and that the rules vanish after disable, after the
 * object is destroyed, or after the owning process exits. The last test feeds interface names
 * containing quotes, spaces, semicolons or nothing, which must be refused.
 */
#include "netcfgFixture.h"
#include "netcfg/firewall.h"
#include "rootTest.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mirel::test;
using namespace mirel::tunnel;

namespace {
// A configuration of `peers` peers that route everything (or only 10.0.0.0/8).
Config tunnel(int peers, bool defaultRoute, QList<QHostAddress> dns = {}, bool tableOff = false)
{
    Config c;
    c.interface.dns = std::move(dns);
    c.interface.table = tableOff ? RouteTable::Off : RouteTable::Auto;
    for (int i = 0; i < peers; ++i) {
        PeerConfig p;
        p.allowedIps = {defaultRoute ? IpPrefix{QHostAddress("0.0.0.0"), 0} : IpPrefix{QHostAddress("10.0.0.0"), 8}};
        c.peers << p;
    }
    return c;
}
Config fullTunnel(QList<QHostAddress> dns = {}) { return tunnel(1, true, std::move(dns)); }
Config splitTunnel(QList<QHostAddress> dns = {}) { return tunnel(1, false, std::move(dns)); }
} // namespace

TEST(FirewallRestricts, OnlyASingleFullTunnelPeerWithRoutes)
{
    // Only the first case restricts: one peer, table Auto, default route. Two peers, table Off, a
    // split route, or no peer each turn the restriction off.
    struct Case {
        int peers;
        bool tableOff;
        bool defaultRoute;
        bool expected;
    } cases[] = {
        {1, false, true, true},  {2, false, true, false}, {1, true, true, false},
        {1, false, false, false}, {0, false, false, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(firewallRestricts(tunnel(c.peers, c.defaultRoute, {}, c.tableOff)), c.expected)
            << c.peers << c.tableOff << c.defaultRoute;
}

TEST(FirewallRuleset, IsEmptyWithoutRestrictionAndNamesDnsOnlyWhenGiven)
{
    const TunnelLink link{"tun0", 7, 51820};
    // A split tunnel yields an empty ruleset, and a full tunnel without DNS has no port-53 rule at
    // all.
    EXPECT_TRUE(firewallRuleset(link, splitTunnel()).isEmpty());
    EXPECT_FALSE(firewallRuleset(link, fullTunnel()).contains("dport 53"));
    // With DNS given, each address family's servers land in their own set in the rule for that
    // family.
    const QString rules = firewallRuleset(link, fullTunnel({QHostAddress("192.0.2.53"), QHostAddress("2001:db8::53")}));
    EXPECT_TRUE(rules.contains("ip daddr { 192.0.2.53 } ct mark set 0xca6c accept"));
    EXPECT_TRUE(rules.contains("ip6 daddr { 2001:db8::53 } ct mark set 0xca6c accept"));
}

namespace {
class FirewallTraffic : public NetcfgFixture {
protected:
    std::unique_ptr<Background> server;
    void SetUp() override
    {
        NetcfgFixture::SetUp();
        // The second remote address lets the "another server" probes reach the same echo server at
        // an address the firewall does not allow.
        remote.must({"ip", "addr", "add", "198.51.100.3/24", "dev", "up1"});
        server = std::make_unique<Background>(remote.wrap({probeProgram(), "serve", "60", "7000", "53"}));
        // The server prints "ready" only after every socket is bound, so waiting for it keeps the
        // probes from racing the binds.
        ASSERT_TRUE(waitUntil([&] { return server->output().contains("ready"); }));
    }
    bool probe(const QString &kind, const QString &host, const QString &port) const
    {
        // The probe exits 0 only when its echo comes back, so a blocked path shows as false.
        return local.run({probeProgram(), kind, host, port}, 6000).ok();
    }
    bool ping(const QStringList &extra, const QString &host) const
    {
        return local.run(QStringList{"ping", "-c", "1", "-W", "1"} + extra + QStringList{host}, 6000).ok();
    }
    QString tables() const { return QString::fromUtf8(local.must({"nft", "list", "tables"}).out); }
};
} // namespace

ROOT_TEST_F(FirewallTraffic, BlocksAllButOwnLoopbackAndConfiguredDnsUntilDisabled)
{
    // The scope moves this thread into local, so the rules and the probes apply there.
    NetNsScope in(local);
    auto fw = std::make_unique<Firewall>();
    QString error;
    ASSERT_TRUE(fw->enable({"tn0", tunIndex, 51820}, fullTunnel({QHostAddress("198.51.100.2")}), &error))
        << error.toStdString();
    EXPECT_TRUE(tables().contains(fw->tableName()));

    struct Probe {
        const char *what;
        std::function<bool()> run;
        bool whileOn;
    } probes[] = {
        {"icmp", [&] { return ping({}, "198.51.100.2"); }, false},
        {"tcp", [&] { return probe("tcp", "198.51.100.2", "7000"); }, false},
        {"udp", [&] { return probe("udp", "198.51.100.2", "7000"); }, false},
        {"dns to another server", [&] { return probe("udp", "198.51.100.3", "53"); }, false},
        {"tcp dns to another server", [&] { return probe("tcp", "198.51.100.3", "53"); }, false},
        {"dns to the configured server", [&] { return probe("udp", "198.51.100.2", "53"); }, true},
        {"the tunnel's own (marked) packets", [&] { return ping({"-m", "51820"}, "198.51.100.2"); }, true},
        {"loopback", [&] { return ping({}, "127.0.0.1"); }, true},
    };
    for (const Probe &p : probes)
        EXPECT_EQ(p.run(), p.whileOn) << p.what << " while the firewall is on";
    fw->disable();
    // After disable, no table with the mirel_ prefix may remain, and every probe must pass again.
    EXPECT_FALSE(tables().contains("mirel_"));
    for (const Probe &p : probes)
        EXPECT_TRUE(p.run()) << p.what << " after the firewall is off";
}

ROOT_TEST_F(FirewallTraffic, RestrictsNothingForSplitTunnels)
{
    NetNsScope in(local);
    Firewall fw;
    QString error;
    // enable succeeds for a split tunnel but installs no table.
    ASSERT_TRUE(fw.enable({"tn0", tunIndex, 51820}, splitTunnel({QHostAddress("198.51.100.2")}), &error));
    EXPECT_FALSE(tables().contains("mirel_"));
    EXPECT_TRUE(ping({}, "198.51.100.2"));
    EXPECT_TRUE(probe("udp", "198.51.100.3", "53"));
}

ROOT_TEST_F(FirewallTraffic, RulesGoAwayWithTheirObjectAndWithTheirProcess)
{
    NetNsScope in(local);
    {
        Firewall fw;
        QString error;
        ASSERT_TRUE(fw.enable({"tn0", tunIndex, 51820}, fullTunnel(), &error)) << error.toStdString();
        EXPECT_FALSE(ping({}, "198.51.100.2"));
    }
    EXPECT_FALSE(tables().contains("mirel_"));

    // The child leaks its Firewall and calls _exit, so no destructor runs; removal must follow
    // from the process ending, and it is polled because it may not be immediate.
    const pid_t child = fork();
    if (child == 0) {
        Firewall *leaked = new Firewall;
        QString error;
        _exit(leaked->enable({"tn0", tunIndex, 51820}, fullTunnel(), &error) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(waitUntil([&] { return !tables().contains("mirel_"); }));
    EXPECT_TRUE(ping({}, "198.51.100.2"));
}

namespace {
// A UDP socket bound in the calling thread's namespace.
int udpBound(const char *address, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot bind a test socket");
    return fd;
}
void sendTo(int fd, const char *address, quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}
// Whether a datagram arrives within 2 s.
bool received(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char c;
    // poll returns 1 only when this single socket is readable, so a timeout or an error counts as
    // not received.
    return ::poll(&p, 1, 2000) == 1 && ::recv(fd, &c, 1, 0) == 1;
}
} // namespace

ROOT_TEST_F(FirewallTraffic, ConnectionsOpenedBeforeTheRulesGetNoFurtherAnswers)
{
    // Connection tracking runs only once some rule asks for it, as on a
    // machine with NAT or containers.
    local.must({"nft", "add table inet tracking; add chain inet tracking in { type filter hook input priority 0; }; "
                       "add rule inet tracking in ct state established counter"});
    int ours = -1, theirs = -1;
    {
        // Each socket keeps the namespace it was created in, so theirs stays in remote after this
        // scope ends.
        NetNsScope in(remote);
        theirs = udpBound("198.51.100.3", 40101);
    }
    NetNsScope in(local);
    ours = udpBound("198.51.100.1", 40100);
    // An exchange both ways: the local connection tracking has it established.
    sendTo(ours, "198.51.100.3", 40101);
    ASSERT_TRUE(received(theirs));
    sendTo(theirs, "198.51.100.1", 40100);
    ASSERT_TRUE(received(ours));

    Firewall fw;
    QString error;
    ASSERT_TRUE(fw.enable({"tn0", tunIndex, 51820}, fullTunnel({QHostAddress("198.51.100.3")}), &error)) << error.toStdString();
    // The reply belongs to a flow that was already established, but it arrives outside the tunnel
    // and must still be dropped.
    sendTo(theirs, "198.51.100.1", 40100);
    EXPECT_FALSE(received(ours)) << "an answer of a connection from before came in outside the tunnel";
    fw.disable();
    // With the rules gone, the same old flow delivers again.
    sendTo(theirs, "198.51.100.1", 40100);
    EXPECT_TRUE(received(ours));
    ::close(ours);
    ::close(theirs);
}

TEST(FirewallNames, RefusesInterfaceNamesThatCouldChangeTheRules)
{
    Firewall fw;
    // Each bad name must be refused with an error that starts with the fixed prefix.
    for (const char *bad : {"tun\" accept", "a b", "", "x;delete"}) {
        QString error;
        EXPECT_FALSE(fw.enable({bad, 3, 51820}, fullTunnel(), &error)) << bad;
        EXPECT_TRUE(error.startsWith("Invalid interface name")) << bad;
    }
}
