/*
 * Exercises the namespace helpers against the real kernel: uniqueName lengths, veth reachability
 * and cleanup, the per-thread effect of NetNsScope, a WireGuard tunnel between two namespaces, and
 * resolvconf confined to a ResolvSandbox. Every case but the first needs root.
 */
#include "netns.h"
#include "rootTest.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace mirel::test;

namespace {
bool pingOnce(const NetNs &from, const QString &to)
{
    // One echo with a two-second reply wait; the 8000 ms limit on the command leaves room beyond
    // it.
    return from.run({"ping", "-c", "1", "-W", "2", to}, 8000).ok();
}

QByteArray hostResolvConf()
{
    QFile f("/etc/resolv.conf");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

TEST(NetNs, NamesAreUniqueAndFitAnInterfaceName)
{
    const QString a = uniqueName("averylongtagname");
    const QString b = uniqueName("averylongtagname");
    EXPECT_NE(a, b);
    EXPECT_LE(a.size(), 15);
}

ROOT_TEST(NetNs, VethJoinsTwoNamespacesAndDisappearsWithThem)
{
    QString nameA;
    {
        NetNs a("va"), b("vb");
        nameA = a.name();
        Veth veth(a, "ve0", "198.51.100.1/24", b, "ve1", "198.51.100.2/24");
        EXPECT_TRUE(pingOnce(a, "198.51.100.2"));
        // The machine's own namespace holds neither end.
        EXPECT_FALSE(runCommand({"ip", "link", "show", "ve0"}).ok());
    }
    // ip netns exec fails once the namespace is gone, showing the destructors removed it.
    EXPECT_FALSE(runCommand({"ip", "netns", "exec", nameA, "true"}).ok());
}

ROOT_TEST(NetNs, ScopeMovesOnlyTheCallingThread)
{
    NetNs ns("sc");
    ns.must({"ip", "link", "add", "dummyx0", "type", "veth", "peer", "name", "dummyx1"});
    {
        NetNsScope in(ns);
        // runCommand's child starts in the calling thread's namespace, so the link is found inside
        // the scope and not after it.
        EXPECT_TRUE(runCommand({"ip", "link", "show", "dummyx0"}).ok());
    }
    EXPECT_FALSE(runCommand({"ip", "link", "show", "dummyx0"}).ok());
}

ROOT_TEST(NetNs, WireGuardPeersPingThroughTheTunnel)
{
    NetNs a("wa"), b("wb");
    Veth veth(a, "ve0", "198.51.100.1/24", b, "ve1", "198.51.100.2/24");
    const WgKeyPair ka = WgKeyPair::generate(), kb = WgKeyPair::generate();
    const QString psk = WgKeyPair::generatePreshared();
    WgPeer pa(a, {uniqueName("wga"), ka, "10.201.0.1/24", 51001, kb.publicKey, "10.201.0.2/32", psk});
    WgPeer pb(b, {uniqueName("wgb"), kb, "10.201.0.2/24", 51002, ka.publicKey, "10.201.0.1/32", psk});
    // Only b gets an endpoint; a learns b's address from b's first handshake, which the ping
    // brings about.
    b.must({"wg", "set", pb.options().ifname, "peer", ka.publicKey, "endpoint", "198.51.100.1:51001"});
    EXPECT_TRUE(pingOnce(b, "10.201.0.1"));
    // The output is the peer key, a tab and a Unix time; a nonzero time means a handshake took
    // place.
    EXPECT_NE(pa.show("latest-handshakes").section('\t', 1).toLongLong(), 0);
}

ROOT_TEST(ResolvSandbox, ResolvconfChangesOnlyTheSandboxCopy)
{
    const QByteArray before = hostResolvConf();
    ResolvSandbox box;
    mustRun(box.wrap({"resolvconf", "-a", "tun7.mirel", "-m", "0", "-x"}), 15000,
            "nameserver 192.0.2.53\nsearch corp.example\n");
    EXPECT_TRUE(box.resolvConf().contains("nameserver 192.0.2.53"));
    EXPECT_TRUE(box.resolvConf().contains("corp.example"));
    // What runs inside the sandbox sees the sandbox file as /etc/resolv.conf.
    EXPECT_TRUE(mustRun(box.wrap({"cat", "/etc/resolv.conf"})).out.contains("192.0.2.53"));
    mustRun(box.wrap({"resolvconf", "-d", "tun7.mirel", "-f"}));
    EXPECT_FALSE(box.resolvConf().contains("192.0.2.53"));
    EXPECT_EQ(hostResolvConf(), before);
    // No backup is left beside the host's file either.
    EXPECT_FALSE(QFile::exists("/etc/resolv.conf.bak"));
}
