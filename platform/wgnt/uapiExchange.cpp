/*
 * Speaks wireguard-go's UAPI text protocol over an adapter's Unix socket. setRequest turns the
 * binary configuration blob into a "set=1" request. waitForSocket waits for a newly started
 * daemon's socket to accept connections. uapiExchange sends a request on a fresh connection under
 * the adapter's uapi mutex, reads until the reply's terminating blank line and returns the errno
 * value the daemon reports. Hex copies of keys are zeroed after use, and a half-built request is
 * wiped on failure.
 */
#include "uapiExchange.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mirel::wgnt {

// Built from the adapter's interface name; connectUapi refuses a path that does not fit sun_path.
std::string socketPath(const MirelWgAdapter *a)
{
    return std::string(kSocketDir) + "/" + a->ifname + ".sock";
}

// explicit_bzero keeps the zeroing from being optimized away before clear(). Only the current
// buffer is zeroed, not any earlier one the string reallocated from.
void wipe(std::string &s)
{
    if (!s.empty())
        explicit_bzero(s.data(), s.size());
    s.clear();
}

namespace {

// Lower-case hex, high nibble first, so a key starting with byte 0xAB gives "ab". Exactly 32 bytes
// are read.
void toHex(const uint8_t *key, char out[65])
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        out[2 * i] = digits[key[i] >> 4];
        out[2 * i + 1] = digits[key[i] & 15];
    }
    out[64] = 0;
}

bool appendEndpoint(std::string &req, const MirelWgPeerConfig &p)
{
    char host[INET6_ADDRSTRLEN];
    char line[INET6_ADDRSTRLEN + 32];
    // The family is read from v4.sin_family in both cases, and IPv6 hosts are bracketed, for
    // example endpoint=[2001:db8::1]:51820. Any other family returns false, which setRequest turns
    // into EAFNOSUPPORT.
    if (p.endpoint.v4.sin_family == AF_INET) {
        inet_ntop(AF_INET, &p.endpoint.v4.sin_addr, host, sizeof host);
        snprintf(line, sizeof line, "endpoint=%s:%u\n", host, unsigned(ntohs(p.endpoint.v4.sin_port)));
    } else if (p.endpoint.v4.sin_family == AF_INET6) {
        inet_ntop(AF_INET6, &p.endpoint.v6.sin6_addr, host, sizeof host);
        snprintf(line, sizeof line, "endpoint=[%s]:%u\n", host, unsigned(ntohs(p.endpoint.v6.sin6_port)));
    } else {
        return false;
    }
    req += line;
    return true;
}

int connectUapi(const MirelWgAdapter *a)
{
    const std::string path = socketPath(a);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The check uses >= so that the terminating zero copied by memcpy still fits.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The 5-second send and receive timeouts make a stalled daemon end the exchange with an error
    // instead of blocking forever.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // errno is saved across close so the caller sees connect's reason.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// "<name><key in hex>\n"; the hex copy is wiped after.
void appendKey(std::string &req, const char *name, const uint8_t *key)
{
    char hex[65];
    toHex(key, hex);
    req += name;
    req += hex;
    req += "\n";
    explicit_bzero(hex, sizeof hex);
}

// false for a family or prefix length the driver does not know.
bool appendAllowedIp(std::string &req, const MirelWgAllowedIp &ip)
{
    char text[INET6_ADDRSTRLEN];
    // maxCidr is used only after the family check has passed, so its value for an unknown family
    // never matters.
    const int maxCidr = ip.family == AF_INET ? 32 : 128;
    if ((ip.family != AF_INET && ip.family != AF_INET6) || ip.cidr > maxCidr)
        return false;
    inet_ntop(ip.family, ip.address, text, sizeof text);
    req += "allowed_ip=" + std::string(text) + "/" + std::to_string(ip.cidr) + "\n";
    return true;
}
} // namespace

// Returns -1 with errno set on a socket or protocol failure. Otherwise it returns the number after
// the last "errno=" in the reply and sets *reply to the text before it. The mutex keeps exchanges
// on one adapter from overlapping.
int uapiExchange(MirelWgAdapter *a, const std::string &request, std::string *reply)
{
    std::lock_guard lock(a->uapi);
    const int fd = connectUapi(a);
    if (fd < 0)
        return -1;
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of raising SIGPIPE; EINTR
        // simply retries.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            // A send that returns 0 may leave errno at zero, which is reported as EPIPE.
            errno = e ? e : EPIPE;
            return -1;
        }
        sent += size_t(n);
    }
    std::string in;
    char buf[2048];
    // The reply is complete once it ends with a blank line, that is "\n\n".
    while (in.size() < 2 || in.compare(in.size() - 2, 2, "\n\n") != 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            // End of stream before the blank line is reported as ECONNRESET.
            errno = n == 0 ? ECONNRESET : e;
            return -1;
        }
        in.append(buf, size_t(n));
        // Beyond 1 MiB the reading stops, and whatever arrived is searched for "errno=".
        if (in.size() > (1u << 20))
            break;
    }
    ::close(fd);
    // rfind takes the last "errno=", which ends the reply after any listed values.
    const size_t pos = in.rfind("errno=");
    if (pos == std::string::npos) {
        errno = EPROTO;
        return -1;
    }
    // atoi gives 0 when no digits follow, which reads as success.
    const int code = atoi(in.c_str() + pos + 6);
    if (reply)
        *reply = in.substr(0, pos);
    return code;
}

// The socket folder is watched, so the wait ends as soon as the socket appears.
bool waitForSocket(MirelWgAdapter *a)
{
    ::mkdir(kSocketDir, 0755);  // wireguard-go makes it too; the watch needs it now
    // The watch is non-blocking so the drain loop below ends once no events are left. Without
    // inotify, the loop falls back to 2 ms sleeps.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const bool watching = watch >= 0 && ::inotify_add_watch(watch, kSocketDir, IN_CREATE | IN_MOVED_TO) >= 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool ok = false;
    int wakeMs = 1;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A daemon that has already exited ends the wait with ECHILD. watcher becomes -1 so that
        // it is not waited for again.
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
        // With a watch, the poll timeout grows from 1 to 4, 16, 64 and then 100 ms while nothing
        // changes, and drops back to 1 after any event.
        const int timeout = watching ? wakeMs : 2;
        if (watching && ::poll(&p, 1, timeout) > 0) {
            char events[4096];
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
    // ETIMEDOUT is set only while the daemon is still alive; an exited daemon leaves ECHILD.
    if (!ok && a->watcher != -1)
        errno = ETIMEDOUT;
    return ok;
}


// Returns 0 or an errno value, not -1. Each record is copied out with memcpy, so nothing relies on
// its alignment within the blob. A key is sent only when its flag is set, except each peer's
// public key.
int setRequest(const MirelWgInterfaceConfig *config, uint32_t bytes, std::string *request)
{
    if (bytes < sizeof(MirelWgInterfaceConfig))
        return EINVAL;
    std::string &req = *request;
    req = "set=1\n";
    if (config->flags & MIREL_WG_IF_PRIVATE_KEY)
        appendKey(req, "private_key=", config->privateKey);
    if (config->flags & MIREL_WG_IF_LISTEN_PORT)
        req += "listen_port=" + std::to_string(config->listenPort) + "\n";
    if (config->flags & MIREL_WG_IF_FWMARK)
        req += "fwmark=" + std::to_string(config->fwmark) + "\n";
    if (config->flags & MIREL_WG_IF_REPLACE_PEERS)
        req += "replace_peers=true\n";

    const auto *base = reinterpret_cast<const uint8_t *>(config);
    size_t off = sizeof(MirelWgInterfaceConfig);
    for (uint32_t i = 0; i < config->peerCount; ++i) {
        // bytes - off cannot underflow: off never passes bytes because every step is checked
        // before off advances.
        if (bytes - off < sizeof(MirelWgPeerConfig)) {
            wipe(req);
            return EINVAL;
        }
        MirelWgPeerConfig peer;
        memcpy(&peer, base + off, sizeof peer);
        off += sizeof peer;
        // Dividing instead of multiplying keeps a huge allowedIpCount from overflowing. For
        // example, with 50 bytes left and 20-byte records, a count of 3 is refused.
        if (peer.allowedIpCount > (bytes - off) / sizeof(MirelWgAllowedIp)) {
            explicit_bzero(&peer, sizeof peer);
            wipe(req);
            return EINVAL;
        }
        // public_key is always written first, because in the UAPI protocol it starts a peer and
        // the lines after it apply to that peer.
        appendKey(req, "public_key=", peer.publicKey);
        if (peer.flags & MIREL_WG_PEER_PRESHARED_KEY)
            appendKey(req, "preshared_key=", peer.presharedKey);
        if ((peer.flags & MIREL_WG_PEER_ENDPOINT) && !appendEndpoint(req, peer)) {
            explicit_bzero(&peer, sizeof peer);
            wipe(req);
            return EAFNOSUPPORT;
        }
        if (peer.flags & MIREL_WG_PEER_KEEPALIVE)
            req += "persistent_keepalive_interval=" + std::to_string(peer.keepalive) + "\n";
        if (peer.flags & MIREL_WG_PEER_REPLACE_ALLOWED_IPS)
            req += "replace_allowed_ips=true\n";
        for (uint32_t j = 0; j < peer.allowedIpCount; ++j) {
            MirelWgAllowedIp ip;
            memcpy(&ip, base + off, sizeof ip);
            off += sizeof ip;
            if (!appendAllowedIp(req, ip)) {
                explicit_bzero(&peer, sizeof peer);
                wipe(req);
                return EINVAL;
            }
        }
        // The local copy holds key bytes, so it is zeroed after every peer.
        explicit_bzero(&peer, sizeof peer);
    }
    // The closing blank line ends the request.
    req += "\n";
    return 0;
}

} // namespace mirel::wgnt
