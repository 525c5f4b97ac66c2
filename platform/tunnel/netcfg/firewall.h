#pragma once
// The tunnel's firewall (nftables). With a full-tunnel configuration every
// packet outside the tunnel is dropped, except: the tunnel's own packets
// (they carry its fwmark), loopback, DHCP for IPv4 and IPv6, neighbour
// discovery, DNS only to the configured servers, and the answers to those.
// Forwarded packets leave only through the tunnel. Otherwise nothing is
// restricted. The table belongs to this process's nftables socket, so it goes
// away with the process even when the process dies.

#include <QHostAddress>
#include <QList>
#include <QString>

struct nft_ctx;

namespace mirel::tunnel {

struct FirewallSettings {
    QString ifname;              // the tunnel's interface
    unsigned ifindex = 0;
    quint32 fwmark = 0;          // the tunnel's own packets
    quint16 listenPort = 0;      // 0: not fixed
    bool restrictAll = false;    // block everything outside the tunnel
    QList<QHostAddress> dnsServers;
};

// Whether a configuration calls for blocking: exactly one peer, routes not
// off, and that peer routes 0.0.0.0/0 or ::/0.
bool firewallRestricts(int peerCount, bool tableOff, bool peerHasDefaultRoute);

// The nftables text of the rules (empty when nothing is restricted).
QString firewallRuleset(const FirewallSettings &s);

class Firewall {
public:
    Firewall();
    ~Firewall();  // removes the rules
    Firewall(const Firewall &) = delete;
    Firewall &operator=(const Firewall &) = delete;

    bool enable(const FirewallSettings &s, QString *error);
    void disable();
    QString tableName() const { return m_table; }

private:
    bool run(const QString &commands, QString *error);
    nft_ctx *m_ctx = nullptr;
    QString m_table;
};

} // namespace mirel::tunnel
