#pragma once
// Address prefixes and route tables as a configuration names them, and the
// tunnel's interface as the system names it.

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

// The tunnel's interface once its adapter exists; the rest of what the
// network pieces need comes from the tunnel's configuration (config.h).
struct TunnelLink {
    QString ifname;
    unsigned ifindex = 0;
    quint32 fwmark = 0;  // marks the tunnel's own UDP packets; 0: none
};

} // namespace mirel::tunnel
