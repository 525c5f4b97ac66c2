#pragma once
// Drops every capability but the few the running tunnel needs, from the
// calling thread and everything it starts later (bounding set included).

#include <QString>

#include <vector>

namespace mirel::tunnel {

// CAP_NET_ADMIN: addresses, routes, rules, MTU, firewall, removal at stop.
std::vector<int> keptCapabilities();

bool dropPrivileges(QString *error);

} // namespace mirel::tunnel
