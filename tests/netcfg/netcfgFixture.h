#pragma once
// A namespace "local" joined by veth to "remote", with a stand-in tunnel
// interface tn0 (one end of a veth pair inside local) for the pieces that
// only need some interface to configure.
#include "coroTest.h"
#include "netns.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace mirel::test {

inline QString probeProgram() { return binaryDir() + "/tests/bin/mirel_probe"; }

class NetcfgFixture : public ::testing::Test {
protected:
    NetNs local{"nl"}, remote{"nr"};
    Veth uplink{local, "up0", "198.51.100.1/24", remote, "up1", "198.51.100.2/24"};

    void SetUp() override
    {
        local.must({"ip", "link", "add", "tn0", "type", "veth", "peer", "name", "tn1"});
        local.must({"ip", "link", "set", "tn1", "up"});
        local.must({"ip", "link", "set", "tn0", "up"});
        NetNsScope in(local);
        tunIndex = if_nametoindex("tn0");
        ASSERT_NE(tunIndex, 0u);
    }

    QString inLocal(const QStringList &argv) const { return QString::fromUtf8(local.must(argv).out); }

    unsigned tunIndex = 0;
};

} // namespace mirel::test
