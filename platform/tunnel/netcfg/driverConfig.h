#pragma once
// The configuration blob WireGuardSetConfiguration takes, built from plain
// settings. The blob holds keys: it wipes itself when it goes away.

#include "mirel_wgnt.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>

#include <optional>

namespace mirel::tunnel {

struct DriverPeer {
    QByteArray publicKey;     // 32 bytes
    QByteArray presharedKey;  // 32 bytes or empty
    QHostAddress endpointHost;  // null: no endpoint
    quint16 endpointPort = 0;
    quint16 keepalive = 0;    // 0: off
    QList<QPair<QHostAddress, int>> allowedIps;
};

struct DriverInterface {
    QByteArray privateKey;    // 32 bytes
    std::optional<quint16> listenPort;
    quint32 fwmark = 0;       // 0: none
    QList<DriverPeer> peers;
};

class DriverConfig {
public:
    explicit DriverConfig(const DriverInterface &settings);
    ~DriverConfig();
    DriverConfig(const DriverConfig &) = delete;
    DriverConfig &operator=(const DriverConfig &) = delete;

    const MirelWgInterfaceConfig *data() const;
    quint32 size() const { return quint32(m_blob.size()); }

private:
    QByteArray m_blob;
};

} // namespace mirel::tunnel
