#pragma once
// A tunnel as the service body runs it: the loaded configuration in plain
// values (keys as raw 32-byte strings).

#include "netcfg/netTypes.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace mirel::tunnel {

struct PeerSpec {
    QByteArray publicKey;
    QByteArray presharedKey;   // empty: none
    QString endpointHost;      // empty: no endpoint; a name is resolved at start
    quint16 endpointPort = 0;
    quint16 keepalive = 0;     // 0: off
    QList<IpPrefix> allowedIps;
};

struct TunnelSpec {
    QString name;
    QByteArray privateKey;
    std::optional<quint16> listenPort;
    quint16 mtu = 0;
    QList<IpPrefix> addresses;
    QList<QHostAddress> dnsServers;
    QStringList dnsSearch;
    QString preUp, postUp, preDown, postDown;
    RouteTable table = RouteTable::Auto;
    quint32 tableNumber = 0;
    QList<PeerSpec> peers;
};

} // namespace mirel::tunnel
