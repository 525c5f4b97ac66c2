#pragma once
// Addresses, routes and MTU of the tunnel's interface over rtnetlink.
//
// Routes: one per allowed IP of every peer, on the tunnel's interface, unless
// the table is "off". A default route (prefix length 0) in the main table
// would also swallow the tunnel's own packets to its endpoint, so default
// routes go to a table of their own that only unmarked packets consult (the
// tunnel's own packets carry the fwmark); the main table keeps its more
// specific routes ahead of it.

#include "wgQuickConfig.h"

#include <optional>

struct nl_sock;

namespace mirel::tunnel {

// The MTU for a tunnel whose best other default route has linkMtu (none:
// nullopt): 80 less, at least 576 (1280 when IPv6 is configured).
int followedMtu(std::optional<int> linkMtu, bool hasIpv6);

class Routing {
public:
    // The netlink socket belongs to the calling thread's network namespace.
    Routing();
    ~Routing();
    Routing(const Routing &) = delete;
    Routing &operator=(const Routing &) = delete;

    bool ok() const { return m_sock != nullptr; }

    // A table number (also the fwmark) that no rule and no route uses yet.
    quint32 freeTable();

    bool setAddresses(const TunnelLink &link, const InterfaceConfig &config, QString *error);
    bool setRoutes(const TunnelLink &link, const Config &config, QString *error);
    // MTU as configured, or followed from the best default route of another
    // interface; gives the value set.
    std::optional<int> setMtu(const TunnelLink &link, const InterfaceConfig &config, QString *error);
    // The MTU of the best default route not on `exceptIfindex`.
    std::optional<int> bestDefaultRouteMtu(unsigned exceptIfindex);
    // Removes the policy rules setRoutes added (routes go with the interface).
    void removeRules();
    // The netlink requests that remove the rules setRoutes adds, for whoever
    // must remove them when this process cannot.
    static QList<QByteArray> ruleRemovals(const TunnelLink &link, const Config &config);

private:
    struct PolicyRule {
        int family;
        quint32 prio, table, mark;
        bool invert;
        int suppress;
    };
    static QList<PolicyRule> policyRules(const TunnelLink &link, const Config &config);
    bool addRoute(const IpPrefix &dst, unsigned ifindex, quint32 table, QString *error);
    bool rule(int cmd, const PolicyRule &r, QString *error);

    nl_sock *m_sock = nullptr;
    QList<PolicyRule> m_rules;
};

} // namespace mirel::tunnel
