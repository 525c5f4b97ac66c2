#pragma once
// The world of the tunnel tests: namespaces "local" and "remote" joined by a
// veth, and a wireguard-go peer in "remote" that knows one key pair, ours.
//
//   local  up0 198.51.100.1/24 ---- up1 198.51.100.2/24  remote
//          (us: <subnet>.2/32)       peer: <subnet>.1/24, port 51820,
//                                    allowing <subnet>.2/32 from our key
//
// Everything is removed on destruction, the namespaces last.

#include "netns.h"

namespace mirel::test {

struct PeerNetworkOptions {
    QString tag{};              // one letter: the namespaces are <tag>l and <tag>r
    QString subnet{};           // the tunnel's /24 without its last octet, e.g. "10.205.0"
    bool presharedKey = true;
    bool defaultRoute = false;  // local's default route via remote's 198.51.100.2
};

class PeerNetwork {
public:
    explicit PeerNetwork(const PeerNetworkOptions &options);

    NetNs local, remote;
    Veth uplink;
    WgKeyPair ours, theirs;
    QString psk;  // empty without a preshared key
    WgPeer peer;

private:
    static WgPeer::Options peerOptions(const PeerNetworkOptions &o, const WgKeyPair &ours, const WgKeyPair &theirs,
                                       const QString &psk);
};

} // namespace mirel::test
