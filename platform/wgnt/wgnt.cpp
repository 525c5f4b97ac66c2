// libmirel: WireGuard adapters over wireguard-go.
//
// Each adapter is a wireguard-go process started through a small watch
// process: when the owning process goes away (even by a crash) its end of a
// pipe closes and the watch process ends wireguard-go, which removes the TUN
// interface, so no tunnel outlives its owner.

#include "mirel_wgnt.h"
#include "childSignals.h"
#include "threadCapabilities.h"

#include <netlink/netlink.h>
#include <netlink/route/link.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Folder where wireguard-go creates one UAPI socket per interface, named after the interface with
// a ".sock" suffix.
constexpr const char *kSocketDir = "/var/run/wireguard";
// Searched in this order; the first path that is executable wins.
const char *const kDaemonPaths[] = {"/usr/bin/wireguard-go", "/usr/sbin/wireguard-go", "/usr/local/bin/wireguard-go"};

// Held atomically so WireGuardSetLogger can replace it while the reader threads are logging;
// nullptr turns all logging off.
std::atomic<MirelWgLogger> g_logger{nullptr};

// Wall-clock time in nanoseconds since the epoch, passed to the logger with each message.
uint64_t nowNs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

// The format attribute makes the compiler check arguments against fmt (argument 2) like printf.
// The message is formatted into a 1024-byte buffer, so anything past 1023 characters is cut off.
__attribute__((format(printf, 2, 3))) void logf(MirelWgLogLevel level, const char *fmt, ...)
{
    // The logger is loaded once, so the test and the call below use the same pointer.
    MirelWgLogger logger = g_logger.load();
    if (!logger)
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    logger(level, nowNs(), buf);
}

const char *daemonPath()
{
    for (const char *p : kDaemonPaths)
        if (::access(p, X_OK) == 0)
            return p;
    return nullptr;
}

bool validIfname(const std::string &n)
{
    // IFNAMSIZ counts the terminating NUL, so a name of 15 characters passes and one of 16 does
    // not.
    if (n.empty() || n.size() >= IFNAMSIZ || n == "." || n == "..")
        return false;
    // Slash, colon, space, control characters and DEL are refused, so "my tunnel" gets a derived
    // name.
    return std::none_of(n.begin(), n.end(), [](char c) { return c == '/' || c == ':' || c <= ' ' || c == 0x7f; });
}

// Linux interface names hold 15 characters; longer tunnel names get a stable
// derived name.
std::string interfaceNameFor(const std::string &tunnel)
{
    if (validIfname(tunnel))
        return tunnel;
    // The name is hashed by XOR-ing in each byte and then multiplying, so the same tunnel name
    // always yields the same interface name.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : tunnel) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[IFNAMSIZ];
    // The mask keeps 52 bits, which is exactly 13 hex digits: "wg" plus 13 digits is 15 characters
    // and fits buf with its NUL.
    snprintf(buf, sizeof buf, "wg%013llx", (unsigned long long)(h & 0xfffffffffffffull));
    return buf;
}

// Writes a 32-byte key as 64 lowercase hex digits plus a NUL. For example, byte 0xAB becomes "ab".
void toHex(const uint8_t *key, char out[65])
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        out[2 * i] = digits[key[i] >> 4];
        out[2 * i + 1] = digits[key[i] & 15];
    }
    out[64] = 0;
}

// Overwrites a buffer that held key material.
void wipe(std::string &s)
{
    // explicit_bzero is used because the compiler cannot remove it as a dead store, whereas
    // clear() alone leaves the bytes in the buffer.
    if (!s.empty())
        explicit_bzero(s.data(), s.size());
    s.clear();
}

} // namespace

struct MirelWgAdapter {
    std::string tunnelName;
    std::string ifname;
    // Stays 0 until the interface has been found after the socket answers; it is also returned as
    // the LUID.
    unsigned ifindex = 0;
    pid_t watcher = -1;   // the watch process; wireguard-go is its child
    int lifeline = -1;    // closing it ends the adapter
    int output = -1;      // wireguard-go's merged stdout/stderr
    std::thread reader;
    // Read by the reader thread for every line and changed by WireGuardSetAdapterLogging, hence
    // atomic.
    std::atomic<int> logging{MIREL_WG_ADAPTER_LOG_OFF};
    // Set by stopDaemon before it closes the lifeline, so the reader leaves reaping the watch
    // process to stopDaemon.
    std::atomic<bool> closing{false};
    std::atomic<bool> reaped{false};  // the reader collected the watch process
    // Serializes UAPI exchanges on this adapter, one connection at a time.
    std::mutex uapi;
};

namespace {

// Runs on the adapter's reader thread. read returns 0 only after every write end of the output
// pipe is closed, which happens once wireguard-go has ended; a trailing line without a newline is
// dropped.
void readDaemonOutput(MirelWgAdapter *a)
{
    // Copied up front because stopDaemon and waitForSocket set a->watcher to -1.
    const pid_t watcher = a->watcher;
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(a->output, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            const int mode = a->logging.load();
            if (mode == MIREL_WG_ADAPTER_LOG_OFF || line.empty())
                continue;
            // Lines starting with "ERROR:" are logged as errors and all other lines as info.
            const MirelWgLogLevel level = line.rfind("ERROR:", 0) == 0 ? MIREL_WG_LOG_ERR : MIREL_WG_LOG_INFO;
            if (mode == MIREL_WG_ADAPTER_LOG_ON_WITH_PREFIX)
                logf(level, "%s: %s", a->ifname.c_str(), line.c_str());
            else
                logf(level, "%s", line.c_str());
        }
    }
    // While closing, stopDaemon does the reaping, and two waitpid calls must not compete for the
    // same child.
    if (a->closing.load())
        return;
    // wireguard-go ended on its own; its watch process follows it at once.
    int status = 0;
    pid_t r;
    // Blocks until the watch process ends, retrying when a signal interrupts the wait.
    while ((r = ::waitpid(watcher, &status, 0)) < 0 && errno == EINTR) {
    }
    // waitpid fails with ECHILD if stopDaemon has already collected the watch process.
    if (r != watcher)
        return;
    // Tells stopDaemon and waitForSocket that the pid is gone and must not be waited for again.
    a->reaped = true;
    // Decodes runWatcher's exit code. For example, wireguard-go killed by signal 9 makes the
    // watcher exit with 137, which is logged as signal 9. A watcher that was itself killed gives
    // -1.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code > 128)
        logf(MIREL_WG_LOG_ERR, "wireguard-go for %s ended by signal %d", a->ifname.c_str(), code - 128);
    else
        logf(MIREL_WG_LOG_ERR, "wireguard-go for %s ended with status %d", a->ifname.c_str(), code);
}

// wireguard-go handles packets from the network: it gets CAP_NET_ADMIN for its
// TUN device and socket marks, and CAP_NET_BIND_SERVICE for a listen port
// below 1024, nothing else. The watch process itself needs no capability.
constexpr std::uint64_t kDaemonCapabilities = mirel::caps::bit(CAP_NET_ADMIN) | mirel::caps::bit(CAP_NET_BIND_SERVICE);

// Only async-signal-safe calls between fork and exec/_exit.
[[noreturn]] void runWatcher(const char *path, char *const argv[], char *const envp[], int lifelineRead, int outWrite,
                             const char *socket, int lastCap)
{
    // It ends when its owner does, not on the signals that end the owner's group.
    mirel::caps::setEndingSignals(SIG_IGN);
    // Exit codes 123, 124, 126 and 127 mark failures of the watch process's own setup, below 128
    // like a plain exit status.
    if (!mirel::caps::limitThreadCapabilities(kDaemonCapabilities, 0, lastCap))
        _exit(123);
    // Keep only the two pipe ends (as 3 and 4): nothing else of the owner's.
    const int l = ::fcntl(lifelineRead, F_DUPFD, 10);
    // Both ends are first copied to 10 or above, so neither dup2 below can overwrite the other. If
    // lifelineRead were 4 and outWrite 7, a direct dup2(7, 4) would close the lifeline.
    const int o = ::fcntl(outWrite, F_DUPFD, 10);
    // dup2 clears close-on-exec on 3 and 4, and close_range then removes every descriptor from 5
    // upward, including the copies made at 10 and above.
    if (l < 0 || o < 0 || ::dup2(l, 3) != 3 || ::dup2(o, 4) != 4)
        _exit(124);
    ::syscall(SYS_close_range, 5u, ~0u, 0u);
    lifelineRead = 3;
    outWrite = 4;
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        // In the daemon child: stdout and stderr become the output pipe, and closing 3 and up
        // drops the lifeline and the pipe's extra end before execve.
        mirel::caps::resetSignalsForExec();
        ::dup2(outWrite, 1);
        ::dup2(outWrite, 2);
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execve(path, argv, envp);
        // Only reached when execve fails.
        _exit(127);
    }
    ::close(outWrite);
    if (daemon < 0)
        _exit(126);
    // The owner never writes to the lifeline, so readiness can only be hang-up: the owner closed
    // its end or the owner died.
    pollfd p{lifelineRead, POLLIN, 0};
    for (;;) {
        int status = 0;
        // wireguard-go ended on its own. Its socket is removed and its status is passed on through
        // endCode-style numbering.
        if (::waitpid(daemon, &status, WNOHANG) == daemon) {
            ::unlink(socket);
            // Examples: exit status 1 gives 1, exit status 200 gives 72 (masked to 7 bits), and a
            // kill by signal 11 gives 139.
            _exit(WIFEXITED(status) ? (WEXITSTATUS(status) & 127) : 128 + WTERMSIG(status));
        }
        // The 200 ms timeout also bounds how long it takes to notice that wireguard-go ended on
        // its own.
        const int r = ::poll(&p, 1, 200);
        if (r > 0) {
            // Owner closed its end (or died): end wireguard-go, gently first.
            ::kill(daemon, SIGTERM);
            // SIGTERM first, then up to 30 checks 100 ms apart (about 3 s) before SIGKILL.
            bool ended = false;
            for (int i = 0; i < 30 && !ended; ++i) {
                ended = ::waitpid(daemon, &status, WNOHANG) == daemon;
                if (!ended)
                    ::poll(nullptr, 0, 100);
            }
            if (!ended) {
                ::kill(daemon, SIGKILL);
                ::waitpid(daemon, &status, 0);
            }
            ::unlink(socket);  // wireguard-go leaves it behind when ended
            // An end the owner asked for exits with 0, so no failure is reported for it.
            _exit(0);
        }
    }
}

// Declared here because startDaemon needs it before its definition below.
std::string socketPath(const MirelWgAdapter *a);

bool startDaemon(MirelWgAdapter *a, const char *path)
{
    int life[2], out[2];
    if (::pipe2(life, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(life[0]);
        ::close(life[1]);
        return false;
    }
    std::string ifn = a->ifname;
    std::string pathCopy = path;
    // Built before fork, so the watch process only uses memory that already exists and makes no
    // allocation.
    const std::string socket = socketPath(a);
    char *argv[] = {pathCopy.data(), const_cast<char *>("-f"), ifn.data(), nullptr};
    char *envp[] = {const_cast<char *>("WG_PROCESS_FOREGROUND=1"), const_cast<char *>("LOG_LEVEL=verbose"),
                    const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    // Read before fork for the same reason: the child must not do that lookup itself.
    const int lastCap = mirel::caps::lastCapability();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(life[1]);
        ::close(out[0]);
        // The pipe ends are close-on-exec; the daemon gets only its output pipe.
        runWatcher(path, argv, envp, life[0], out[1], socket.c_str(), lastCap);
    }
    // errno is saved because the close calls below may overwrite the fork error.
    const int saved = errno;
    ::close(life[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(life[1]);
        ::close(out[0]);
        // The caller logs and returns this errno.
        errno = saved;
        return false;
    }
    a->watcher = pid;
    a->lifeline = life[1];
    a->output = out[0];
    // Started only after the fields are set, because the thread reads watcher and output.
    a->reader = std::thread(readDaemonOutput, a);
    return true;
}

std::string socketPath(const MirelWgAdapter *a)
{
    // For interface wg0 this yields kSocketDir + "/wg0.sock".
    return std::string(kSocketDir) + "/" + a->ifname + ".sock";
}

int connectUapi(const MirelWgAdapter *a)
{
    const std::string path = socketPath(a);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit in sun_path together with its terminating NUL.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The 5 s send and receive limits keep a stuck daemon from blocking the caller forever; once
    // they expire, send and recv fail.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Before wireguard-go listens, connect fails (no file yet, or the file exists with no
    // listener); waitForSocket relies on that.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Sends one UAPI request and gives the daemon's errno (0 on success), or -1
// with errno set when the exchange itself failed.
int uapiExchange(MirelWgAdapter *a, const std::string &request, std::string *reply = nullptr)
{
    // Held for the whole exchange, including connect and close.
    std::lock_guard lock(a->uapi);
    const int fd = connectUapi(a);
    if (fd < 0)
        return -1;
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            // A send that returns 0 with errno still 0 is reported as EPIPE.
            errno = e ? e : EPIPE;
            return -1;
        }
        sent += size_t(n);
    }
    std::string in;
    char buf[2048];
    // The daemon ends each answer with a blank line, so reading stops at the first "\n\n" at the
    // end of the received data.
    while (in.size() < 2 || in.compare(in.size() - 2, 2, "\n\n") != 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            // If the daemon closes the connection before that blank line, the result is
            // ECONNRESET.
            errno = n == 0 ? ECONNRESET : e;
            return -1;
        }
        in.append(buf, size_t(n));
        // Past 1 MiB the reading stops and whatever has arrived is parsed.
        if (in.size() > (1u << 20))
            break;
    }
    ::close(fd);
    // The last "errno=" carries the status. For "errno=0\n\n", pos is 0, the code is 0 and *reply
    // is empty; everything before that line is returned as the reply.
    const size_t pos = in.rfind("errno=");
    if (pos == std::string::npos) {
        errno = EPROTO;
        return -1;
    }
    const int code = atoi(in.c_str() + pos + 6);
    if (reply)
        *reply = in.substr(0, pos);
    return code;
}

// Waits (5 s at most) until wireguard-go answers on its UAPI socket. The
// socket folder is watched, so the wait ends as soon as the socket appears.
bool waitForSocket(MirelWgAdapter *a)
{
    ::mkdir(kSocketDir, 0755);  // wireguard-go makes it too; the watch needs it now
    // Non-blocking, so the loop below can drain all pending events without waiting.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Without inotify, the loop falls back to polling every 2 ms.
    const bool watching = watch >= 0 && ::inotify_add_watch(watch, kSocketDir, IN_CREATE | IN_MOVED_TO) >= 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool ok = false;
    int wakeMs = 1;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Both checks together notice the end of the watch process, whichever of the reader or
        // this loop sees it first. Setting watcher to -1 keeps stopDaemon from waiting on it and
        // keeps ECHILD from becoming ETIMEDOUT.
        if (a->reaped.load() || ::waitpid(a->watcher, &status, WNOHANG) == a->watcher) {
            a->watcher = -1;
            errno = ECHILD;
            break;
        }
        const int fd = connectUapi(a);
        if (fd >= 0) {
            ::close(fd);
            ok = true;
            break;
        }
        // The file exists a moment before it listens: look again soon after
        // any change, otherwise when the folder changes (or the daemon dies).
        pollfd p{watch, POLLIN, 0};
        // Wait times grow 1, 4, 16, 64, then 100 ms, and fall back to 1 ms after any event in the
        // folder.
        const int timeout = watching ? wakeMs : 2;
        if (watching && ::poll(&p, 1, timeout) > 0) {
            char events[4096];
            // All queued events are read, so the next poll waits for new ones.
            while (::read(watch, events, sizeof events) > 0) {
            }
            wakeMs = 1;
        } else {
            if (!watching)
                ::usleep(timeout * 1000);
            wakeMs = std::min(wakeMs * 4, 100);
        }
    }
    if (watch >= 0)
        ::close(watch);
    // ETIMEDOUT applies only when the deadline passed while the watch process was still running.
    if (!ok && a->watcher != -1)
        errno = ETIMEDOUT;
    return ok;
}

// alias nullptr leaves the alias unchanged. upState 1 sets the interface up, 0 sets it down, and
// -1 keeps it as it is.
bool changeLink(unsigned ifindex, const char *alias, int upState /* -1 keep */)
{
    nl_sock *sock = nl_socket_alloc();
    if (!sock) {
        errno = ENOMEM;
        return false;
    }
    int err = nl_connect(sock, NETLINK_ROUTE);
    rtnl_link *orig = nullptr, *change = nullptr;
    // The current link is the base, so rtnl_link_change sends only the fields set on change.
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
    if (change)
        rtnl_link_put(change);
    if (orig)
        rtnl_link_put(orig);
    nl_socket_free(sock);
    // libnl reports errors as negative codes; they are logged with their text and returned as EIO.
    if (err < 0) {
        logf(MIREL_WG_LOG_ERR, "Netlink: %s", nl_geterror(err));
        errno = EIO;
        return false;
    }
    return true;
}

void stopDaemon(MirelWgAdapter *a)
{
    // Set before the lifeline closes, so the reader's EOF does not lead to a competing waitpid.
    a->closing = true;
    // Closing the lifeline is what makes the watch process end wireguard-go.
    if (a->lifeline >= 0) {
        ::close(a->lifeline);
        a->lifeline = -1;
    }
    // Skipped when the reader or waitForSocket has already collected the watch process.
    if (a->watcher > 0 && !a->reaped.load()) {
        int status = 0;
        // The watch process allows wireguard-go 3 s before killing it.
        for (int i = 0; i < 60 && ::waitpid(a->watcher, &status, WNOHANG) == 0; ++i)
            ::usleep(100 * 1000);
        // If the watch process is still running after that, it is killed and then collected.
        if (::waitpid(a->watcher, &status, WNOHANG) == 0) {
            ::kill(a->watcher, SIGKILL);
            ::waitpid(a->watcher, &status, 0);
        }
        a->watcher = -1;
    }
    // Joined after the watch process is gone, when the output pipe is normally at EOF.
    if (a->reader.joinable())
        a->reader.join();
    if (a->output >= 0) {
        ::close(a->output);
        a->output = -1;
    }
    ::unlink(socketPath(a).c_str());
}

bool appendEndpoint(std::string &req, const MirelWgPeerConfig &p)
{
    char host[INET6_ADDRSTRLEN];
    char line[INET6_ADDRSTRLEN + 32];
    // The family is read through v4 for both forms because the two address forms start with the
    // same family field.
    if (p.endpoint.v4.sin_family == AF_INET) {
        inet_ntop(AF_INET, &p.endpoint.v4.sin_addr, host, sizeof host);
        snprintf(line, sizeof line, "endpoint=%s:%u\n", host, unsigned(ntohs(p.endpoint.v4.sin_port)));
    } else if (p.endpoint.v4.sin_family == AF_INET6) {
        inet_ntop(AF_INET6, &p.endpoint.v6.sin6_addr, host, sizeof host);
        // IPv6 hosts are put in brackets, "endpoint=[host]:port", so the port's colon cannot be
        // confused with the address; ports are converted from network byte order.
        snprintf(line, sizeof line, "endpoint=[%s]:%u\n", host, unsigned(ntohs(p.endpoint.v6.sin6_port)));
    } else {
        // Any other family is refused; the caller reports it as EAFNOSUPPORT.
        return false;
    }
    req += line;
    return true;
}

} // namespace

extern "C" {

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
    // A name already in use is refused before any process is started.
    if (if_nametoindex(a->ifname.c_str()) != 0) {
        logf(MIREL_WG_LOG_ERR, "Interface %s already exists", a->ifname.c_str());
        delete a;
        errno = EEXIST;
        return nullptr;
    }
    if (!startDaemon(a, path)) {
        const int e = errno;
        logf(MIREL_WG_LOG_ERR, "Unable to start wireguard-go: %s", strerror(e));
        delete a;
        errno = e;
        return nullptr;
    }
    // Success needs both a socket that answers and an interface index for the name; the index is
    // stored as a side effect of the check.
    if (!waitForSocket(a) || (a->ifindex = if_nametoindex(a->ifname.c_str())) == 0) {
        // ENODEV covers the case where the socket answered but no interface by that name exists.
        const int e = errno ? errno : ENODEV;
        logf(MIREL_WG_LOG_ERR, "wireguard-go did not bring up %s", a->ifname.c_str());
        stopDaemon(a);
        delete a;
        errno = e;
        return nullptr;
    }
    // The tunnel type becomes the interface alias; a failure is only logged and does not fail
    // creation.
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
    // The interface index stands in as the LUID; a null adapter gives 0.
    if (luid)
        *luid = adapter ? MirelWgLuid(adapter->ifindex) : 0;
}

__attribute__((visibility("default"))) uint32_t WireGuardGetRunningDriverVersion(void)
{
    const char *path = daemonPath();
    if (!path) {
        errno = ENOENT;
        return 0;
    }
    std::string cmd = std::string(path) + " --version 2>/dev/null";
    // Mode "re" also sets close-on-exec on the pipe, so other children started later do not
    // inherit it.
    FILE *f = ::popen(cmd.c_str(), "re");
    if (!f)
        return 0;
    char line[256] = {};
    const bool got = fgets(line, sizeof line, f) != nullptr;
    ::pclose(f);
    // "wireguard-go v0.0.20220316"
    const char *v = got ? strstr(line, " v") : nullptr;
    const char *last = v ? strrchr(v, '.') : nullptr;
    // Takes the digits after the last dot following " v": a line ending in "v1.2.34" gives 34.
    const unsigned long n = last ? strtoul(last + 1, nullptr, 10) : 0;
    // No version found, a 0, or a value wider than 32 bits are reported as EPROTO.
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
    // Any value outside the enum's range is refused with EINVAL.
    if (!adapter || logging < MIREL_WG_ADAPTER_LOG_OFF || logging > MIREL_WG_ADAPTER_LOG_ON_WITH_PREFIX) {
        errno = EINVAL;
        return 0;
    }
    adapter->logging.store(logging);
    return 1;
}

__attribute__((visibility("default"))) int WireGuardSetAdapterState(MirelWgAdapter *adapter, MirelWgAdapterState state)
{
    if (!adapter || (state != MIREL_WG_STATE_DOWN && state != MIREL_WG_STATE_UP)) {
        errno = EINVAL;
        return 0;
    }
    // Only the IFF_UP flag changes; the alias stays as it is.
    return changeLink(adapter->ifindex, nullptr, state == MIREL_WG_STATE_UP ? 1 : 0) ? 1 : 0;
}

__attribute__((visibility("default"))) int WireGuardSetConfiguration(MirelWgAdapter *adapter,
                                                                    const MirelWgInterfaceConfig *config, uint32_t bytes)
{
    // bytes must cover at least the interface header; peer records are checked one by one below.
    if (!adapter || !config || bytes < sizeof(MirelWgInterfaceConfig)) {
        errno = EINVAL;
        return 0;
    }
    // A UAPI set request starts with "set=1" and ends with a blank line.
    std::string req = "set=1\n";
    char hex[65];
    if (config->flags & MIREL_WG_IF_PRIVATE_KEY) {
        toHex(config->privateKey, hex);
        req += "private_key=";
        req += hex;
        req += "\n";
        // Each hex copy of a key is cleared as soon as it has been appended.
        explicit_bzero(hex, sizeof hex);
    }
    if (config->flags & MIREL_WG_IF_LISTEN_PORT)
        req += "listen_port=" + std::to_string(config->listenPort) + "\n";
    if (config->flags & MIREL_WG_IF_FWMARK)
        req += "fwmark=" + std::to_string(config->fwmark) + "\n";
    if (config->flags & MIREL_WG_IF_REPLACE_PEERS)
        req += "replace_peers=true\n";

    // Layout of the blob: the interface header, then for each peer a peer record followed by its
    // allowedIpCount allowed-IP records.
    const auto *base = reinterpret_cast<const uint8_t *>(config);
    size_t off = sizeof(MirelWgInterfaceConfig);
    for (uint32_t i = 0; i < config->peerCount; ++i) {
        // off never exceeds bytes, because each advance is checked first, so bytes - off cannot
        // wrap around.
        if (bytes - off < sizeof(MirelWgPeerConfig)) {
            wipe(req);
            errno = EINVAL;
            return 0;
        }
        MirelWgPeerConfig peer;
        // Copied out with memcpy because records inside the blob need not be aligned.
        memcpy(&peer, base + off, sizeof peer);
        off += sizeof peer;
        // Division avoids overflowing count × size. With room for 2 records, allowedIpCount 3
        // fails with EINVAL.
        if (peer.allowedIpCount > (bytes - off) / sizeof(MirelWgAllowedIp)) {
            explicit_bzero(&peer, sizeof peer);
            wipe(req);
            errno = EINVAL;
            return 0;
        }
        toHex(peer.publicKey, hex);
        req += "public_key=";
        req += hex;
        req += "\n";
        if (peer.flags & MIREL_WG_PEER_PRESHARED_KEY) {
            toHex(peer.presharedKey, hex);
            req += "preshared_key=";
            req += hex;
            req += "\n";
            explicit_bzero(hex, sizeof hex);
        }
        if ((peer.flags & MIREL_WG_PEER_ENDPOINT) && !appendEndpoint(req, peer)) {
            explicit_bzero(&peer, sizeof peer);
            wipe(req);
            errno = EAFNOSUPPORT;
            return 0;
        }
        if (peer.flags & MIREL_WG_PEER_KEEPALIVE)
            req += "persistent_keepalive_interval=" + std::to_string(peer.keepalive) + "\n";
        if (peer.flags & MIREL_WG_PEER_REPLACE_ALLOWED_IPS)
            req += "replace_allowed_ips=true\n";
        for (uint32_t j = 0; j < peer.allowedIpCount; ++j) {
            MirelWgAllowedIp ip;
            memcpy(&ip, base + off, sizeof ip);
            off += sizeof ip;
            char text[INET6_ADDRSTRLEN];
            // The prefix length is bounded per family: an IPv4 /33 or an IPv6 /129 is refused.
            const int maxCidr = ip.family == AF_INET ? 32 : 128;
            if ((ip.family != AF_INET && ip.family != AF_INET6) || ip.cidr > maxCidr) {
                explicit_bzero(&peer, sizeof peer);
                wipe(req);
                errno = EINVAL;
                return 0;
            }
            inet_ntop(ip.family, ip.address, text, sizeof text);
            req += "allowed_ip=" + std::string(text) + "/" + std::to_string(ip.cidr) + "\n";
        }
        explicit_bzero(&peer, sizeof peer);
    }
    // The blank line ends the request; uapiExchange waits for the matching blank line in the
    // answer.
    req += "\n";
    const int code = uapiExchange(adapter, req);
    // errno is saved before wipe, so the exchange's error reaches the caller unchanged.
    const int e = errno;
    wipe(req);
    if (code != 0) {
        // A positive code is the daemon's own errno; -1 means the exchange itself failed, with the
        // saved errno.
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
