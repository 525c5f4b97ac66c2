#pragma once
// Drops every capability but the few the running tunnel needs. Capabilities
// are per thread on Linux, so each thread of the process is made to drop its
// own; the bounding set goes too, so that nothing started later (scripts,
// resolvconf) can regain more, root or not.

#include <QString>

#include <vector>

namespace mirel::tunnel {

// CAP_NET_ADMIN: addresses, routes, rules, MTU, firewall, removal at stop.
std::vector<int> keptCapabilities();

// Every thread of the process; checked thread by thread afterwards.
bool dropPrivileges(QString *error);
// The calling thread only (and what it starts later): for running a tunnel
// inside a process that keeps its own rights, such as a test.
bool dropThreadPrivileges(QString *error);

// Threads of this process (ids) that hold more than the kept capabilities
// in any set.
QStringList threadsAboveKept();

} // namespace mirel::tunnel
