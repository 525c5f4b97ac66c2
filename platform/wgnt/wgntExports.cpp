// libmirel: WireGuard adapters over wireguard-go; the functions the service
// calls (mirel_wgnt.h). See wgntAdapter.h for how the parts fit.

#include "mirel_wgnt.h"
#include "uapiExchange.h"
#include "watchProcess.h"
#include "wgntAdapter.h"

#include <netlink/netlink.h>
#include <netlink/route/link.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <net/if.h>

namespace mirel::wgnt {

namespace {
// Null means no logger is set. The value is atomic so WireGuardSetLogger can swap it while other
// threads log; logf loads it once per call, so each line goes wholly to one logger.
std::atomic<MirelWgLogger> g_logger{nullptr};

// Wall-clock nanoseconds since the Unix epoch, passed to the logger as each line's timestamp.
uint64_t nowNs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}
} // namespace

void logf(MirelWgLogLevel level, const char *fmt, ...)
{
    MirelWgLogger logger = g_logger.load();
    // Without a logger nothing is formatted at all.
    if (!logger)
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf truncates anything longer than 1023 characters and always terminates buf, so the
    // logger gets a bounded string.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    logger(level, nowNs(), buf);
}

namespace {

// Accepts a name as an interface name only if it is 1 to IFNAMSIZ-1 characters, is not "." or
// "..", and has no '/', ':', space, control character or DEL. Where char is signed, bytes from
// 0x80 up compare below ' ' and are refused as well.
bool validIfname(const std::string &n)
{
    if (n.empty() || n.size() >= IFNAMSIZ || n == "." || n == "..")
        return false;
    return std::none_of(n.begin(), n.end(), [](char c) { return c == '/' || c == ':' || c <= ' ' || c == 0x7f; });
}

// Linux interface names hold 15 characters; longer tunnel names get a stable
// derived name.
std::string interfaceNameFor(const std::string &tunnel)
{
    if (validIfname(tunnel))
        return tunnel;
    // Hashes each byte by xor and then multiply, wrapping at 64 bits, so the same tunnel name
    // gives the same interface name on every run.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : tunnel) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[IFNAMSIZ];
    // Keeps the low 52 bits, printed as 13 zero-padded hex digits. "wg" plus 13 digits makes 15
    // characters, which fills buf with its terminator, so a long name such as
    // "my-very-long-tunnel" becomes "wg" followed by 13 hex digits.
    snprintf(buf, sizeof buf, "wg%013llx", (unsigned long long)(h & 0xfffffffffffffull));
    return buf;
}

// Fetches the link's current state from the kernel and sends a change that holds only the alias
// and/or IFF_UP. upState 1 sets the link up, 0 sets it down, and -1 leaves the flags alone. Fails
// with errno ENOMEM if no socket can be had, or EIO after logging the netlink error.
bool changeLink(unsigned ifindex, const char *alias, int upState /* -1 keep */)
{
    nl_sock *sock = nl_socket_alloc();
    if (!sock) {
        errno = ENOMEM;
        return false;
    }
    // Each step runs only while err is still 0, so the first failure carries through to the check
    // at the end while cleanup still runs.
    int err = nl_connect(sock, NETLINK_ROUTE);
    rtnl_link *orig = nullptr, *change = nullptr;
    if (err == 0)
        err = rtnl_link_get_kernel(sock, int(ifindex), nullptr, &orig);
    if (err == 0) {
        change = rtnl_link_alloc();
        if (alias)
            rtnl_link_set_ifalias(change, alias);
        if (upState == 1)
            rtnl_link_set_flags(change, IFF_UP);
        else if (upState == 0)
            rtnl_link_unset_flags(change, IFF_UP);
        err = rtnl_link_change(sock, orig, change, 0);
    }
    // Both link objects and the socket are released on every path before the result is reported.
    if (change)
        rtnl_link_put(change);
    if (orig)
        rtnl_link_put(orig);
    nl_socket_free(sock);
    if (err < 0) {
        logf(MIREL_WG_LOG_ERR, "Netlink: %s", nl_geterror(err));
        errno = EIO;
        return false;
    }
    return true;
}

} // namespace
} // namespace mirel::wgnt

using namespace mirel::wgnt;

extern "C" {

// Checks the name, finds wireguard-go, derives the interface name, refuses one that already
// exists, starts the daemon, then waits for its UAPI socket and the interface index. Each failure
// deletes the record and returns null with errno set. On success the caller owns the record until
// WireGuardCloseAdapter.
__attribute__((visibility("default"))) MirelWgAdapter *WireGuardCreateAdapter(const char *name, const char *tunnelType,
                                                                              const uint8_t requestedGuid[16])
{
    (void)requestedGuid;  // Linux has no adapter GUID; the name identifies the adapter.
    if (!name || !*name) {
        errno = EINVAL;
        return nullptr;
    }
    const char *path = daemonPath();
    if (!path) {
        logf(MIREL_WG_LOG_ERR, "wireguard-go is not installed");
        errno = ENOENT;
        return nullptr;
    }
    auto *a = new MirelWgAdapter;
    a->tunnelName = name;
    a->ifname = interfaceNameFor(name);
    // An interface that already has the derived name is refused before anything is started, so the
    // adapter never takes over an interface it did not create.
    if (if_nametoindex(a->ifname.c_str()) != 0) {
        logf(MIREL_WG_LOG_ERR, "Interface %s already exists", a->ifname.c_str());
        delete a;
        errno = EEXIST;
        return nullptr;
    }
    if (!startDaemon(a, path)) {
        // errno is saved first because logf and the logger may change it before it is restored for
        // the caller.
        const int e = errno;
        logf(MIREL_WG_LOG_ERR, "Unable to start wireguard-go: %s", strerror(e));
        delete a;
        errno = e;
        return nullptr;
    }
    // ifindex is read only once the socket is up, and an index of 0 also counts as failure. If
    // errno is still 0, ENODEV is reported. stopDaemon runs before delete so the started process
    // is ended.
    if (!waitForSocket(a) || (a->ifindex = if_nametoindex(a->ifname.c_str())) == 0) {
        const int e = errno ? errno : ENODEV;
        logf(MIREL_WG_LOG_ERR, "wireguard-go did not bring up %s", a->ifname.c_str());
        stopDaemon(a);
        delete a;
        errno = e;
        return nullptr;
    }
    // The tunnel type becomes the interface alias; -1 leaves the up/down state as it is.
    if (tunnelType && *tunnelType)
        changeLink(a->ifindex, tunnelType, -1);  // cosmetic; failure is logged
    logf(MIREL_WG_LOG_INFO, "Created adapter %s (interface %s, index %u)", name, a->ifname.c_str(), a->ifindex);
    return a;
}

__attribute__((visibility("default"))) void WireGuardCloseAdapter(MirelWgAdapter *adapter)
{
    if (!adapter)
        return;
    stopDaemon(adapter);
    delete adapter;
}

__attribute__((visibility("default"))) void WireGuardGetAdapterLUID(MirelWgAdapter *adapter, MirelWgLuid *luid)
{
    // The LUID here is just the interface index; a null adapter gives 0.
    if (luid)
        *luid = adapter ? MirelWgLuid(adapter->ifindex) : 0;
}

// Runs wireguard-go --version and keeps its first output line. From the part that starts at " v",
// it takes the number after the last '.', so " v0.0.20220316" yields 20220316. A result of 0 or
// one beyond 32 bits gives 0 with EPROTO.
__attribute__((visibility("default"))) uint32_t WireGuardGetRunningDriverVersion(void)
{
    const char *path = daemonPath();
    if (!path) {
        errno = ENOENT;
        return 0;
    }
    std::string cmd = std::string(path) + " --version 2>/dev/null";
    // The "e" mode flag makes the pipe close-on-exec (glibc); stderr was already discarded in cmd,
    // so only stdout is read.
    FILE *f = ::popen(cmd.c_str(), "re");
    if (!f)
        return 0;
    char line[256] = {};
    const bool got = fgets(line, sizeof line, f) != nullptr;
    ::pclose(f);
    // "wireguard-go v0.0.20220316"
    const char *v = got ? strstr(line, " v") : nullptr;
    const char *last = v ? strrchr(v, '.') : nullptr;
    const unsigned long n = last ? strtoul(last + 1, nullptr, 10) : 0;
    if (n == 0 || n > 0xffffffffu) {
        errno = EPROTO;
        return 0;
    }
    return uint32_t(n);
}

__attribute__((visibility("default"))) void WireGuardSetLogger(MirelWgLogger logger)
{
    g_logger.store(logger);
}

__attribute__((visibility("default"))) int WireGuardSetAdapterLogging(MirelWgAdapter *adapter, MirelWgAdapterLogging logging)
{
    // Only the values from OFF through ON_WITH_PREFIX are accepted, and the store is atomic.
    if (!adapter || logging < MIREL_WG_ADAPTER_LOG_OFF || logging > MIREL_WG_ADAPTER_LOG_ON_WITH_PREFIX) {
        errno = EINVAL;
        return 0;
    }
    adapter->logging.store(logging);
    return 1;
}

__attribute__((visibility("default"))) int WireGuardSetAdapterState(MirelWgAdapter *adapter, MirelWgAdapterState state)
{
    // Only DOWN and UP are accepted; they map to changeLink's 0 and 1 with no alias change.
    if (!adapter || (state != MIREL_WG_STATE_DOWN && state != MIREL_WG_STATE_UP)) {
        errno = EINVAL;
        return 0;
    }
    return changeLink(adapter->ifindex, nullptr, state == MIREL_WG_STATE_UP ? 1 : 0) ? 1 : 0;
}

__attribute__((visibility("default"))) int WireGuardSetConfiguration(MirelWgAdapter *adapter,
                                                                    const MirelWgInterfaceConfig *config, uint32_t bytes)
{
    if (!adapter || !config) {
        errno = EINVAL;
        return 0;
    }
    std::string req;
    // setRequest serialises the configuration into req; a nonzero result is the errno for
    // malformed input, and nothing is sent.
    if (const int malformed = setRequest(config, bytes, &req)) {
        errno = malformed;
        return 0;
    }
    // A result of 0 means success. A positive result is an errno code answered through the UAPI
    // exchange. Any other failure is described by errno.
    const int code = uapiExchange(adapter, req);
    // errno is captured before wipe, which could change it.
    const int e = errno;
    // The serialised configuration is wiped on every path before returning.
    wipe(req);
    if (code != 0) {
        if (code > 0) {
            logf(MIREL_WG_LOG_ERR, "Setting the configuration failed: %s", strerror(code));
            errno = code;
        } else {
            logf(MIREL_WG_LOG_ERR, "Setting the configuration failed: %s", strerror(e));
            errno = e;
        }
        return 0;
    }
    return 1;
}

} // extern "C"
