// The benchmark's fixture: only a tunnel that carries the ping reaches its
// target, and the pinger takes no other answer for one.
#include "tunnelBench.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace mirel::test;
using namespace std::chrono_literals;

TEST(TunnelBenchFixture, TheTargetAnswersOnlyThroughATunnelAndThePeerCountsThePing)
{
    TunnelBench b;
    EXPECT_FALSE(b.answers(300ms)) << "answered with no tunnel";

    const quint64 before = b.peerReceived();
    b.startWgQuickUp();
    b.finishWgQuick();
    Pinger pinger(b.local, TunnelBench::kTarget);
    const Pinger::Result r = pinger.run(5s);
    EXPECT_TRUE(r.answered);
    EXPECT_GE(r.sent, 1);
    EXPECT_GE(b.peerReceived(), before + quint64(Pinger::kPacketBytes));

    b.wgQuickDown();
    EXPECT_FALSE(b.interfaceExists());
    EXPECT_FALSE(b.answers(300ms)) << "answered after the tunnel went down";
}

TEST(TunnelBenchFixture, ATunnelThePeerRefusesCarriesNothing)
{
    TunnelBench b;
    // Same configuration, but a key the peer does not know: the interface,
    // its address and route exist, the handshake never completes.
    QFile f(b.confPath);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    const QByteArray text = f.readAll().replace(b.ours.privateKey.toLatin1(), WgKeyPair::generate().privateKey.toLatin1());
    f.resize(0);
    f.write(text);
    f.close();

    b.startWgQuickUp();
    b.finishWgQuick();
    ASSERT_TRUE(b.interfaceExists());
    Pinger pinger(b.local, TunnelBench::kTarget);
    const Pinger::Result r = pinger.run(1500ms, 300, 5ms);
    EXPECT_FALSE(r.answered);
    EXPECT_GT(r.sent, 0) << "the pings must have had a route into the tunnel";
    EXPECT_EQ(b.peerReceived(), 0u);
    b.wgQuickDown();
}
