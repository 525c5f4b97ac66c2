#pragma once
// What the network pieces need to know of a tunnel, independent of how its
// configuration was written.

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

namespace mirel::tunnel {

struct IpPrefix {
    QHostAddress address;
    int length = -1;  // -1: a single host (32 or 128)
    int hostLength() const { return address.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32; }
    int effectiveLength() const { return length < 0 ? hostLength() : length; }
    bool isV6() const { return address.protocol() == QAbstractSocket::IPv6Protocol; }
    bool isDefault() const { return effectiveLength() == 0; }
    bool operator==(const IpPrefix &o) const { return address == o.address && effectiveLength() == o.effectiveLength(); }
};

enum class RouteTable { Auto, Main, Off, Number };

struct TunnelNetwork {
    unsigned ifindex = 0;
    QString ifname;
    QList<IpPrefix> addresses;
    QList<QList<IpPrefix>> peerAllowedIps;  // one list per peer
    RouteTable table = RouteTable::Auto;
    quint32 tableNumber = 0;                // with RouteTable::Number
    quint16 mtu = 0;                        // 0: follow the default route
    quint32 fwmark = 0;                     // marks the tunnel's own UDP packets
    QList<QHostAddress> dnsServers;
    QStringList dnsSearch;
};

} // namespace mirel::tunnel
