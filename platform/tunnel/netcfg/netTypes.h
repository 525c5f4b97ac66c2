#pragma once
// Address prefixes and route tables as a configuration names them, and the
// tunnel's interface as the system names it.

#include <QHashFunctions>
#include <QHostAddress>
#include <QList>
#include <QSet>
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

// Agrees with IpPrefix::operator==, as Qt's hash of an address agrees with its ==.
inline size_t qHash(const IpPrefix &p, size_t seed = 0) { return qHashMulti(seed, p.address, p.effectiveLength()); }

// The list without repeats, in order, each at its first place; linear, as
// lists of allowed IPs run into the tens of thousands.
template <typename T>
QList<T> firstOfEach(const QList<T> &in)
{
    QSet<T> seen;
    seen.reserve(in.size());
    QList<T> out;
    out.reserve(in.size());
    for (const T &v : in) {
        const auto before = seen.size();
        seen.insert(v);
        if (seen.size() != before)
            out << v;
    }
    return out;
}

enum class RouteTable { Auto, Main, Off, Number };

// The tunnel's interface once its adapter exists; the rest of what the
// network pieces need comes from the tunnel's configuration (wgQuickConfig.h).
struct TunnelLink {
    QString ifname;
    unsigned ifindex = 0;
    quint32 fwmark = 0;  // marks the tunnel's own UDP packets; 0: none
};

} // namespace mirel::tunnel
