#pragma once
// wireguard-go under its watch process: started for an adapter, its output
// read into the log, and ended when the adapter closes or its owner dies.

#include "wgntAdapter.h"

namespace mirel::wgnt {

// The installed wireguard-go, or nullptr.
const char *daemonPath();

// Forks the watch process, which runs wireguard-go for a->ifname; false with
// errno when it could not be started.
bool startDaemon(MirelWgAdapter *a, const char *path);

// Ends wireguard-go and its watch process and removes the UAPI socket.
void stopDaemon(MirelWgAdapter *a);

} // namespace mirel::wgnt
