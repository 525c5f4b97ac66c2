#pragma once
// The tunnel's firewall (nftables). With a full-tunnel configuration every
// packet outside the tunnel is dropped, except: the tunnel's own packets
// (they carry its fwmark), loopback, DHCP for IPv4 and IPv6, neighbour
// discovery, DNS only to the configured servers, and the answers to those.
// Forwarded packets leave only through the tunnel. Otherwise nothing is
// restricted. The table belongs to this process's nftables socket, so it goes
// away with the process even when the process dies.

#include "wgQuickConfig.h"

#include <QString>

struct nft_ctx;

namespace mirel::tunnel {

// Whether a configuration calls for blocking: exactly one peer, routes not
// off, and that peer routes 0.0.0.0/0 or ::/0.
bool firewallRestricts(const Config &config);

// The nftables text of the rules (empty when nothing is restricted).
QString firewallRuleset(const TunnelLink &link, const Config &config);

class Firewall {
public:
    Firewall();
    ~Firewall();  // removes the rules
    Firewall(const Firewall &) = delete;
    Firewall &operator=(const Firewall &) = delete;

    bool enable(const TunnelLink &link, const Config &config, QString *error);
    void disable();
    QString tableName() const { return m_table; }

private:
    bool run(const QString &commands, QString *error);
    nft_ctx *m_ctx = nullptr;
    QString m_table;
};

} // namespace mirel::tunnel
