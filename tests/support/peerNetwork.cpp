/*
 * Builds the tunnel-test world in member declaration order: the two namespaces, the veth between
 * them, both key pairs, the preshared key when asked for, and last the peer, so peerOptions only
 * reads members already set.
 */
#include "peerNetwork.h"

namespace mirel::test {

PeerNetwork::PeerNetwork(const PeerNetworkOptions &o)
    : local(o.tag + "l"), remote(o.tag + "r"),
      uplink(local, "up0", "198.51.100.1/24", remote, "up1", "198.51.100.2/24"),
      ours(WgKeyPair::generate()), theirs(WgKeyPair::generate()),
      psk(o.presharedKey ? WgKeyPair::generatePreshared() : QString()),
      peer(remote, peerOptions(o, ours, theirs, psk))
{
    if (o.defaultRoute)
        local.must({"ip", "route", "add", "default", "via", "198.51.100.2"});
}

WgPeer::Options PeerNetwork::peerOptions(const PeerNetworkOptions &o, const WgKeyPair &ours, const WgKeyPair &theirs,
                                         const QString &psk)
{
    return {uniqueName(o.tag + "p"), theirs, o.subnet + ".1/24", 51820, ours.publicKey, o.subnet + ".2/32", psk};
}

} // namespace mirel::test
