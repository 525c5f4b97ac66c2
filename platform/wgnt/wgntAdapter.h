#pragma once
// What the parts of libmirel share: the adapter record and the library's log.
//
// Each adapter is a wireguard-go process started through a small watch
// process (watchProcess.h): when the owning process goes away (even by a
// crash) its end of a pipe closes and the watch process ends wireguard-go,
// which removes the TUN interface, so no tunnel outlives its owner. The
// adapter is configured over wireguard-go's UAPI socket (uapiExchange.h);
// wgntExports.cpp holds the functions the service calls.

#include "mirel_wgnt.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

struct MirelWgAdapter {
    std::string tunnelName;
    std::string ifname;
    unsigned ifindex = 0;
    pid_t watcher = -1;   // the watch process; wireguard-go is its child
    int lifeline = -1;    // closing it ends the adapter
    int output = -1;      // wireguard-go's merged stdout/stderr
    std::thread reader;
    std::atomic<int> logging{MIREL_WG_ADAPTER_LOG_OFF};
    std::atomic<bool> closing{false};
    std::atomic<bool> reaped{false};  // the reader collected the watch process
    std::mutex uapi;
};

namespace mirel::wgnt {

// One line to the logger the service set (WireGuardSetLogger), if any.
__attribute__((format(printf, 2, 3))) void logf(MirelWgLogLevel level, const char *fmt, ...);

} // namespace mirel::wgnt
