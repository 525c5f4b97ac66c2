/*
 * Serializes a Config into one contiguous blob. The blob holds an interface record, then each peer
 * record followed directly by its allowed-IP records; the counts in the records tell the reader
 * how many follow. The blob is reserved at its final size up front. Stack copies of records are
 * wiped after appending, and the destructor wipes the blob. data() and size() hand out the raw
 * buffer.
 */
#include "driverConfig.h"

#include <cstring>
#include <arpa/inet.h>
#include <sys/socket.h>

namespace mirel::tunnel {

namespace {
// Appends the raw bytes of a record, in host layout.
template <typename T>
void append(QByteArray &blob, const T &value)
{
    blob.append(reinterpret_cast<const char *>(&value), sizeof value);
}

// A key of any other length is not copied, and the value-initialized zeros stay.
void copyKey(uint8_t *out, const QByteArray &key)
{
    if (key.size() == MIREL_WG_KEY_BYTES)
        std::memcpy(out, key.constData(), MIREL_WG_KEY_BYTES);
}

// The peer's endpoint: the resolved address with the configured port.
void setEndpoint(MirelWgPeerConfig &pc, const QHostAddress &endpoint, quint16 port)
{
    bool v4 = false;
    const quint32 a4 = endpoint.toIPv4Address(&v4);
    pc.flags |= MIREL_WG_PEER_ENDPOINT;
    if (v4 && endpoint.protocol() == QAbstractSocket::IPv4Protocol) {
        pc.endpoint.v4.sin_family = AF_INET;
        pc.endpoint.v4.sin_port = htons(port);
        pc.endpoint.v4.sin_addr.s_addr = htonl(a4);
    } else {
        const Q_IPV6ADDR a6 = endpoint.toIPv6Address();
        pc.endpoint.v6.sin6_family = AF_INET6;
        pc.endpoint.v6.sin6_port = htons(port);
        std::memcpy(&pc.endpoint.v6.sin6_addr, a6.c, 16);
    }
}

MirelWgAllowedIp allowedIp(const IpPrefix &allowed)
{
    MirelWgAllowedIp ip{};
    // The address bytes are stored in network order for either family.
    if (!allowed.isV6()) {
        ip.family = AF_INET;
        const quint32 a = htonl(allowed.address.toIPv4Address());
        std::memcpy(ip.address, &a, 4);
    } else {
        ip.family = AF_INET6;
        const Q_IPV6ADDR a6 = allowed.address.toIPv6Address();
        std::memcpy(ip.address, a6.c, 16);
    }
    ip.cidr = uint8_t(allowed.effectiveLength());
    return ip;
}
} // namespace

DriverConfig::DriverConfig(const Config &config, const QList<QHostAddress> &endpoints, quint32 fwmark)
{
    const InterfaceConfig &s = config.interface;
    // For two peers with 3 and 1 allowed IPs, this is one interface record, two peer records and
    // four allowed-IP records.
    qsizetype total = sizeof(MirelWgInterfaceConfig);
    for (const PeerConfig &p : config.peers)
        total += sizeof(MirelWgPeerConfig) + p.allowedIps.size() * sizeof(MirelWgAllowedIp);
    m_blob.reserve(total);  // no reallocation: no stray copies of the keys

    MirelWgInterfaceConfig ifc{};
    // Peers the driver has but this config lacks are replaced, not kept.
    ifc.flags = MIREL_WG_IF_REPLACE_PEERS;
    if (s.privateKey.size() == MIREL_WG_KEY_BYTES) {
        ifc.flags |= MIREL_WG_IF_PRIVATE_KEY;
        copyKey(ifc.privateKey, s.privateKey);
    }
    if (s.listenPort) {
        ifc.flags |= MIREL_WG_IF_LISTEN_PORT;
        ifc.listenPort = *s.listenPort;
    }
    if (fwmark) {
        ifc.flags |= MIREL_WG_IF_FWMARK;
        ifc.fwmark = fwmark;
    }
    ifc.peerCount = quint32(config.peers.size());
    append(m_blob, ifc);
    explicit_bzero(&ifc, sizeof ifc);

    for (qsizetype i = 0; i < config.peers.size(); ++i) {
        const PeerConfig &p = config.peers[i];
        // A peer beyond the end of endpoints gets a null address, and so no endpoint.
        const QHostAddress endpoint = i < endpoints.size() ? endpoints[i] : QHostAddress();
        MirelWgPeerConfig pc{};
        pc.flags = MIREL_WG_PEER_REPLACE_ALLOWED_IPS;
        // The public key has no flag. A key of the wrong length stays all zeros.
        copyKey(pc.publicKey, p.publicKey);
        if (p.presharedKey.size() == MIREL_WG_KEY_BYTES) {
            pc.flags |= MIREL_WG_PEER_PRESHARED_KEY;
            copyKey(pc.presharedKey, p.presharedKey);
        }
        if (p.persistentKeepalive) {
            pc.flags |= MIREL_WG_PEER_KEEPALIVE;
            pc.keepalive = p.persistentKeepalive;
        }
        // An endpoint needs both a resolved address and a configured endpoint for its port.
        if (!endpoint.isNull() && p.endpoint)
            setEndpoint(pc, endpoint, p.endpoint->port);
        pc.allowedIpCount = quint32(p.allowedIps.size());
        append(m_blob, pc);
        explicit_bzero(&pc, sizeof pc);
        for (const IpPrefix &allowed : p.allowedIps)
            append(m_blob, allowedIp(allowed));
    }
}

DriverConfig::~DriverConfig()
{
    // The reserve in the constructor means no earlier buffer with key bytes was left behind.
    if (!m_blob.isEmpty())
        explicit_bzero(m_blob.data(), size_t(m_blob.size()));
}

const MirelWgInterfaceConfig *DriverConfig::data() const
{
    return reinterpret_cast<const MirelWgInterfaceConfig *>(m_blob.constData());
}

} // namespace mirel::tunnel
