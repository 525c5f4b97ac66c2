#pragma once
// A tunnel's configuration as read from its wg-quick text.

#include "netcfg/netTypes.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace mirel::tunnel {

struct Endpoint {
    QString host; // a name or an address, without brackets
    quint16 port = 0;
    bool operator==(const Endpoint &) const = default;
};

struct PeerConfig {
    QByteArray publicKey;    // 32 bytes
    QByteArray presharedKey; // 32 bytes or empty
    QList<IpPrefix> allowedIps;
    std::optional<Endpoint> endpoint;
    quint16 persistentKeepalive = 0; // 0: off
};

struct InterfaceConfig {
    QByteArray privateKey; // 32 bytes
    std::optional<quint16> listenPort;
    quint16 mtu = 0; // 0: follow the default route
    QList<IpPrefix> addresses;
    QList<QHostAddress> dns;
    QStringList dnsSearch;
    QString preUp, postUp, preDown, postDown;
    RouteTable table = RouteTable::Auto;
    quint32 tableNumber = 0; // with RouteTable::Number
};

struct Config {
    QString name;
    InterfaceConfig interface;
    QList<PeerConfig> peers;

    // Drops repeated addresses, DNS servers and allowed IPs, keeping the first.
    void deduplicate();
};

// A refused configuration; what() is "<reason>: <quoted text>".
class ParseError : public std::runtime_error {
public:
    ParseError(const QString &reason, const QString &offending);
    QString reason() const { return m_reason; }

private:
    QString m_reason;
};

// Quotes a text with double quotes and backslash escapes.
QString quoted(const QString &text);

// Parses the wg-quick text; throws ParseError.
Config parseWgQuick(const QString &text, const QString &name);

} // namespace mirel::tunnel
