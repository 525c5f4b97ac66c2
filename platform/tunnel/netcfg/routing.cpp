/*
 * Configures the tunnel's interface over rtnetlink with libnl, through one socket opened in the
 * constructor. setAddresses, setRoutes and setMtu are separate steps on a TunnelLink. setRoutes
 * records the policy rules it adds so that removeRules can delete exactly those, and ruleRemovals
 * builds the same deletions as raw messages without a socket. The fwmark doubles as the table for
 * default routes and, through policyRules, fixes the rules' priorities; freeTable picks it from a
 * range of 1000 tables. With no configured MTU, setMtu follows bestDefaultRouteMtu through
 * followedMtu.
 */
#include "routing.h"

#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace mirel::tunnel {

namespace {

constexpr quint32 kFirstTable = 51820;
// Tables 51820 to 52819. At two priorities per table, the lowest rule priority is 32000 - 2*999 =
// 30002.
constexpr quint32 kTableCount = 1000;
constexpr quint32 kRuleBase = 32000;  // below main (32766) and default (32767)

QString nlError(int err) { return QString::fromLatin1(nl_geterror(err)); }

// The address bytes of a prefix with its host bits cleared.
QByteArray networkBytes(const IpPrefix &p)
{
    QByteArray bytes;
    if (p.isV6()) {
        const Q_IPV6ADDR a = p.address.toIPv6Address();
        bytes = QByteArray(reinterpret_cast<const char *>(a.c), 16);
    } else {
        const quint32 a = htonl(p.address.toIPv4Address());
        bytes = QByteArray(reinterpret_cast<const char *>(&a), 4);
    }
    const int len = p.effectiveLength();
    for (int i = 0; i < bytes.size(); ++i) {
        // Bits kept in byte i. For a /20 address, bytes 0 and 1 keep 8, byte 2 keeps 4 (mask 0xf0)
        // and byte 3 keeps 0. There, 0xff << 8 is 0xff00, whose low byte 0 clears the byte.
        const int keep = std::clamp(len - i * 8, 0, 8);
        bytes[i] = char(uchar(bytes[i]) & uchar(0xff << (8 - keep)));
    }
    return bytes;
}

nl_addr *toNlAddr(const IpPrefix &p, bool maskHostBits)
{
    QByteArray bytes;
    if (maskHostBits) {
        bytes = networkBytes(p);
    } else if (p.isV6()) {
        const Q_IPV6ADDR a = p.address.toIPv6Address();
        bytes = QByteArray(reinterpret_cast<const char *>(a.c), 16);
    } else {
        const quint32 a = htonl(p.address.toIPv4Address());
        bytes = QByteArray(reinterpret_cast<const char *>(&a), 4);
    }
    nl_addr *a = nl_addr_build(p.isV6() ? AF_INET6 : AF_INET, bytes.data(), unsigned(bytes.size()));
    if (a)
        nl_addr_set_prefixlen(a, p.effectiveLength());
    return a;
}

} // namespace

int followedMtu(std::optional<int> linkMtu, bool hasIpv6)
{
    // For example, a link MTU of 1500 gives 1420. A link of 1280 gives 1200, raised to 1280 when
    // IPv6 is configured. A link of 600 without IPv6 gives 520, raised to 576.
    int mtu = linkMtu ? *linkMtu - 80 : 1420;
    mtu = std::max(mtu, 576);
    if (hasIpv6)
        mtu = std::max(mtu, 1280);
    return mtu;
}

Routing::Routing()
{
    m_sock = nl_socket_alloc();
    // On a connect failure the socket is freed and ok() reports false.
    if (m_sock && nl_connect(m_sock, NETLINK_ROUTE) < 0) {
        nl_socket_free(m_sock);
        m_sock = nullptr;
    }
}

Routing::~Routing()
{
    if (m_sock)
        nl_socket_free(m_sock);
}

quint32 Routing::freeTable()
{
    QList<quint32> used;
    nl_cache *rules = nullptr;
    // Tables of every rule and route in all families count as used. A cache that cannot be read
    // adds nothing.
    if (rtnl_rule_alloc_cache(m_sock, AF_UNSPEC, &rules) == 0) {
        for (nl_object *o = nl_cache_get_first(rules); o; o = nl_cache_get_next(o))
            used << rtnl_rule_get_table(reinterpret_cast<rtnl_rule *>(o));
        nl_cache_free(rules);
    }
    nl_cache *routes = nullptr;
    if (rtnl_route_alloc_cache(m_sock, AF_UNSPEC, 0, &routes) == 0) {
        for (nl_object *o = nl_cache_get_first(routes); o; o = nl_cache_get_next(o))
            used << rtnl_route_get_table(reinterpret_cast<rtnl_route *>(o));
        nl_cache_free(routes);
    }
    for (quint32 t = kFirstTable; t < kFirstTable + kTableCount; ++t)
        if (!used.contains(t))
            return t;
    // Reached only when all 1000 tables are in use.
    return kFirstTable;
}

bool Routing::setAddresses(const TunnelLink &link, const InterfaceConfig &config, QString *error)
{
    // Repeated addresses are sent once, and an existing address (NLE_EXIST) is accepted, so a
    // repeated call succeeds.
    for (const IpPrefix &p : firstOfEach(config.addresses)) {
        rtnl_addr *addr = rtnl_addr_alloc();
        nl_addr *local = toNlAddr(p, false);
        rtnl_addr_set_ifindex(addr, int(link.ifindex));
        rtnl_addr_set_local(addr, local);
        rtnl_addr_set_prefixlen(addr, p.effectiveLength());
        if (p.isV6())
            rtnl_addr_set_flags(addr, IFA_F_NODAD);  // usable at once
        const int err = rtnl_addr_add(m_sock, addr, 0);
        nl_addr_put(local);
        rtnl_addr_put(addr);
        if (err < 0 && err != -NLE_EXIST) {
            if (error)
                *error = QStringLiteral("Unable to set address %1/%2: %3")
                             .arg(p.address.toString())
                             .arg(p.effectiveLength())
                             .arg(nlError(err));
            return false;
        }
    }
    return true;
}

bool Routing::addRoute(const IpPrefix &dst, unsigned ifindex, quint32 table, QString *error)
{
    rtnl_route *route = rtnl_route_alloc();
    nl_addr *d = toNlAddr(dst, true);
    rtnl_route_set_family(route, dst.isV6() ? AF_INET6 : AF_INET);
    rtnl_route_set_dst(route, d);
    rtnl_route_set_table(route, table);
    // A link-scope route through the interface alone, with no gateway. An identical existing route
    // counts as success.
    rtnl_route_set_scope(route, RT_SCOPE_LINK);
    rtnl_route_set_protocol(route, RTPROT_STATIC);
    rtnl_route_set_type(route, RTN_UNICAST);
    rtnl_nexthop *nh = rtnl_route_nh_alloc();
    rtnl_route_nh_set_ifindex(nh, int(ifindex));
    rtnl_route_add_nexthop(route, nh);
    const int err = rtnl_route_add(m_sock, route, 0);
    nl_addr_put(d);
    rtnl_route_put(route);
    if (err < 0 && err != -NLE_EXIST) {
        if (error)
            *error = QStringLiteral("Unable to add route %1/%2: %3")
                         .arg(dst.address.toString())
                         .arg(dst.effectiveLength())
                         .arg(nlError(err));
        return false;
    }
    return true;
}

namespace {
// A rule request as setRoutes sends it; nullptr with *error on failure.
nl_msg *ruleMessage(int cmd, int family, quint32 prio, quint32 table, bool invertMark, quint32 mark, int suppress,
                    QString *error)
{
    // CREATE|EXCL makes an identical existing rule fail with "exists", which rule() then accepts.
    nl_msg *msg = nlmsg_alloc_simple(cmd, cmd == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0);
    if (!msg)
        return nullptr;
    fib_rule_hdr hdr{};
    hdr.family = uint8_t(family);
    hdr.action = FR_ACT_TO_TBL;
    // The header's table field has only 8 bits. Tables from 256 up are sent as RT_TABLE_UNSPEC
    // there, with the full number in FRA_TABLE; fwmark 51820 gives header 0 and FRA_TABLE 51820.
    hdr.table = table < 256 ? uint8_t(table) : uint8_t(RT_TABLE_UNSPEC);
    // With invert, the rule matches packets whose mark differs from mark.
    hdr.flags = invertMark ? FIB_RULE_INVERT : 0;
    int err = nlmsg_append(msg, &hdr, sizeof hdr, NLMSG_ALIGNTO);
    if (err >= 0)
        err = nla_put_u32(msg, FRA_PRIORITY, prio);
    if (err >= 0)
        err = nla_put_u32(msg, FRA_TABLE, table);
    // A mark of 0 adds no mark match, so the rule matches every packet.
    if (err >= 0 && mark) {
        err = nla_put_u32(msg, FRA_FWMARK, mark);
        if (err >= 0)
            err = nla_put_u32(msg, FRA_FWMASK, 0xffffffffu);
    }
    // A negative value omits the attribute. A value of 0 makes the main table's lookup reject
    // routes of prefix length 0, so its default route is skipped and the next rule is consulted.
    if (err >= 0 && suppress >= 0)
        err = nla_put_u32(msg, FRA_SUPPRESS_PREFIXLEN, quint32(suppress));
    if (err < 0) {
        nlmsg_free(msg);
        if (error)
            *error = QStringLiteral("Unable to build routing rule: ") + nlError(err);
        return nullptr;
    }
    return msg;
}
} // namespace

bool Routing::rule(int cmd, const PolicyRule &r, QString *error)
{
    nl_msg *msg = ruleMessage(cmd, r.family, r.prio, r.table, r.invert, r.mark, r.suppress, error);
    if (!msg)
        return false;
    const int err = nl_send_sync(m_sock, msg);  // frees msg
    // On add, an existing rule counts as success. On removal, every error fails.
    if (err < 0 && !(cmd == RTM_NEWRULE && err == -NLE_EXIST)) {
        if (error)
            *error = QStringLiteral("Unable to %1 routing rule: %2")
                         .arg(cmd == RTM_NEWRULE ? "add" : "remove", nlError(err));
        return false;
    }
    return true;
}

QList<Routing::PolicyRule> Routing::policyRules(const TunnelLink &link, const Config &config)
{
    QList<PolicyRule> out;
    // Rules exist only for the Auto table with a fwmark, the same case in which setRoutes puts
    // default routes in table fwmark.
    if (config.interface.table != RouteTable::Auto || link.fwmark == 0)
        return out;
    bool v4Default = false, v6Default = false;
    for (const PeerConfig &peer : config.peers)
        for (const IpPrefix &p : peer.allowedIps)
            if (p.isDefault())
                (p.isV6() ? v6Default : v4Default) = true;
    // For example, fwmark 51820 gives priorities 32000 and 32001, and 51821 gives 31998 and 31999,
    // so two tunnels' pairs never collide.
    const quint32 prio = kRuleBase - 2 * ((link.fwmark - kFirstTable) % kTableCount);
    for (int family : {AF_INET, AF_INET6}) {
        if (!(family == AF_INET ? v4Default : v6Default))
            continue;
        // The main table's specific routes first, then unmarked packets to the tunnel.
        out << PolicyRule{family, prio, RT_TABLE_MAIN, 0, false, 0};
        // Unmarked packets consult table fwmark. The tunnel's own marked packets skip it and fall
        // through to main.
        out << PolicyRule{family, prio + 1, link.fwmark, link.fwmark, true, -1};
    }
    return out;
}

QList<QByteArray> Routing::ruleRemovals(const TunnelLink &link, const Config &config)
{
    QList<QByteArray> out;
    for (const PolicyRule &r : policyRules(link, config)) {
        nl_msg *msg = ruleMessage(RTM_DELRULE, r.family, r.prio, r.table, r.invert, r.mark, r.suppress, nullptr);
        if (!msg)
            continue;
        nlmsghdr *h = nlmsg_hdr(msg);
        // Sets the request and acknowledgement flags, which no send adds here, so each byte string
        // stands as a complete request.
        h->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
        out << QByteArray(reinterpret_cast<const char *>(h), int(h->nlmsg_len));
        nlmsg_free(msg);
    }
    return out;
}

bool Routing::setRoutes(const TunnelLink &link, const Config &config, QString *error)
{
    const RouteTable kind = config.interface.table;
    if (kind == RouteTable::Off)
        return true;
    QList<IpPrefix> all;
    for (const PeerConfig &peer : config.peers)
        all += peer.allowedIps;
    // Two spellings of one network are one route.
    QList<IpPrefix> routes;
    for (const IpPrefix &p : all) {
        IpPrefix n = p;
        const QByteArray b = networkBytes(p);
        n.address = p.isV6() ? QHostAddress(reinterpret_cast<const quint8 *>(b.constData()))
                             : QHostAddress(ntohl(*reinterpret_cast<const quint32 *>(b.constData())));
        n.length = p.effectiveLength();
        routes << n;
    }
    routes = firstOfEach(routes);
    const bool ownTable = kind == RouteTable::Auto && link.fwmark != 0;
    for (const IpPrefix &p : routes) {
        // Number puts every route in the configured table. Otherwise only default routes under
        // Auto with a fwmark leave main.
        quint32 table = RT_TABLE_MAIN;
        if (kind == RouteTable::Number)
            table = config.interface.tableNumber;
        else if (ownTable && p.isDefault())
            table = link.fwmark;
        if (!addRoute(p, link.ifindex, table, error))
            return false;
    }
    // Rules follow the routes. Each rule is recorded only once it is added, so after a failure
    // removeRules deletes just the ones already in place.
    for (const PolicyRule &r : policyRules(link, config)) {
        if (!rule(RTM_NEWRULE, r, error))
            return false;
        m_rules << r;
    }
    return true;
}

void Routing::removeRules()
{
    for (const PolicyRule &r : std::as_const(m_rules))
        rule(RTM_DELRULE, r, nullptr);
    m_rules.clear();
}

std::optional<int> Routing::bestDefaultRouteMtu(unsigned exceptIfindex)
{
    nl_cache *routes = nullptr;
    if (rtnl_route_alloc_cache(m_sock, AF_UNSPEC, 0, &routes) < 0)
        return std::nullopt;
    struct Best {
        int family = 0;
        quint32 metric = 0;
        int ifindex = 0;
        quint32 routeMtu = 0;
    } best;
    for (nl_object *o = nl_cache_get_first(routes); o; o = nl_cache_get_next(o)) {
        auto *r = reinterpret_cast<rtnl_route *>(o);
        nl_addr *dst = rtnl_route_get_dst(r);
        // Only unicast routes of the main table qualify. A missing destination or a length-0 one
        // marks a default route.
        if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST)
            continue;
        if (dst && nl_addr_get_prefixlen(dst) != 0)
            continue;
        if (rtnl_route_get_nnexthops(r) < 1)
            continue;
        // Only the first nexthop's interface is considered.
        const int oif = rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(r, 0));
        if (oif <= 0 || unsigned(oif) == exceptIfindex)
            continue;
        const int family = rtnl_route_get_family(r);
        const quint32 metric = rtnl_route_get_priority(r);
        // IPv4 first, then the lowest metric.
        const bool better = best.ifindex == 0 || (family == AF_INET && best.family != AF_INET) ||
                            (family == best.family && metric < best.metric);
        if (better) {
            uint32_t mtu = 0;
            rtnl_route_get_metric(r, RTAX_MTU, &mtu);
            best = {family, metric, oif, mtu};
        }
    }
    nl_cache_free(routes);
    if (best.ifindex == 0)
        return std::nullopt;
    // A route's own MTU metric, when nonzero, takes precedence over its interface's MTU.
    if (best.routeMtu)
        return int(best.routeMtu);
    rtnl_link *link = nullptr;
    if (rtnl_link_get_kernel(m_sock, best.ifindex, nullptr, &link) < 0)
        return std::nullopt;
    const int mtu = int(rtnl_link_get_mtu(link));
    rtnl_link_put(link);
    return mtu;
}

std::optional<int> Routing::setMtu(const TunnelLink &link, const InterfaceConfig &config, QString *error)
{
    int mtu = config.mtu;
    // An MTU of 0 means: follow the best other default route, allowing for IPv6 when any address
    // is IPv6.
    if (mtu == 0) {
        const bool v6 = std::any_of(config.addresses.begin(), config.addresses.end(), [](const IpPrefix &p) { return p.isV6(); });
        mtu = followedMtu(bestDefaultRouteMtu(link.ifindex), v6);
    }
    rtnl_link *orig = nullptr;
    int err = rtnl_link_get_kernel(m_sock, int(link.ifindex), nullptr, &orig);
    if (err >= 0) {
        // The link is changed only when its MTU differs. Otherwise err keeps the lookup's success.
        if (int(rtnl_link_get_mtu(orig)) != mtu) {
            rtnl_link *change = rtnl_link_alloc();
            rtnl_link_set_mtu(change, unsigned(mtu));
            err = rtnl_link_change(m_sock, orig, change, 0);
            rtnl_link_put(change);
        }
        rtnl_link_put(orig);
    }
    // Reports either a failed lookup of the interface or a failed change.
    if (err < 0) {
        if (error)
            *error = QStringLiteral("Unable to set MTU %1: %2").arg(mtu).arg(nlError(err));
        return std::nullopt;
    }
    return mtu;
}

} // namespace mirel::tunnel
