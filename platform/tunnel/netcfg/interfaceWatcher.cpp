/*
 * Watches one network interface, by index, on a background thread, using a route-netlink socket
 * subscribed to link and route notifications plus an eventfd that stop() writes to wake that
 * thread. open() must come before watch(), which starts run() once per watcher. run() first tries
 * to configure the interface. While unconfigured, it polls for at most a second at a time until
 * the appear deadline, rechecking after each timeout or link notification. Once configured, it
 * waits without limit, reports a vanished interface and passes link or route changes to
 * onRouteChange. stop() wakes the thread, joins it and closes both descriptors.
 */
#include "interfaceWatcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace mirel::tunnel {

namespace {
bool interfaceExists(unsigned ifindex)
{
    char name[IF_NAMESIZE] = {};
    return if_indextoname(ifindex, name) != nullptr;
}

// False when the index has no name or when the throwaway socket or the SIOCGIFFLAGS ioctl fails,
// so a failed query reads as "not up yet" rather than as an error.
bool interfaceUp(unsigned ifindex)
{
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(ifindex, name))
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq req{};
    // At most IFNAMSIZ-1 bytes are copied, so the zeroed request keeps a terminating NUL.
    std::memcpy(req.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP);
    ::close(fd);
    return up;
}
} // namespace

InterfaceWatcher::InterfaceWatcher() = default;

InterfaceWatcher::~InterfaceWatcher()
{
    stop();
}

bool InterfaceWatcher::open(QString *error)
{
    m_sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    m_wake = ::eventfd(0, EFD_CLOEXEC);
    // One check covers all three setup steps. Only the socket's failure leaves errno from the
    // socket call; any later step overwrites it.
    if (m_sock < 0 || m_wake < 0 || ::bind(m_sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (error)
            *error = QStringLiteral("Unable to watch network interfaces: ") + QString::fromLocal8Bit(strerror(errno));
        // stop() closes whichever descriptor did open and resets both to -1, so a failed open
        // leaves the watcher as it was before.
        stop();
        return false;
    }
    return true;
}

void InterfaceWatcher::watch(unsigned ifindex, Callbacks callbacks, std::chrono::milliseconds appearLimit)
{
    // Ignored when open() failed or a watch is already running.
    if (m_sock < 0 || m_thread.joinable())
        return;
    m_thread = std::thread(&InterfaceWatcher::run, this, ifindex, std::move(callbacks), appearLimit);
}

void InterfaceWatcher::stop()
{
    if (m_wake >= 0) {
        // Makes the eventfd readable, which run() sees as fds[1] and returns. A failed write is
        // ignored.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    }
    if (m_thread.joinable()) {
        // A thread cannot join itself, so a stop() made from inside a callback detaches instead.
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();  // stopped from one of its own callbacks
        else
            m_thread.join();
    }
    if (m_sock >= 0)
        ::close(m_sock);
    if (m_wake >= 0)
        ::close(m_wake);
    m_sock = m_wake = -1;
}

namespace {

using Clock = std::chrono::steady_clock;

// How long one poll may wait: without end once configured, else at most a
// second and never past the deadline; nullopt once the deadline has passed.
std::optional<int> pollTimeout(bool configured, Clock::time_point deadline)
{
    if (configured)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return std::nullopt;
    // For example, 2500 ms left gives 1000 and 300 ms left gives 300. Each expiry makes run() call
    // tryConfigure, so the interface is rechecked at least once a second until the deadline.
    return int(std::min<long long>(left, 1000));
}

struct NetlinkEvents {
    bool link = false;
    bool route = false;
};

// Which kinds of change one read of notifications holds.
NetlinkEvents eventsIn(char *buf, ssize_t n)
{
    NetlinkEvents ev;
    int len = int(n);
    // Walks every complete message in the read. A truncated tail ends the walk, and types other
    // than link and route messages are ignored.
    for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK)
            ev.link = true;
        else if (h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE)
            ev.route = true;
    }
    return ev;
}

// The interface being watched and what was seen of it so far.
struct WatchedInterface {
    unsigned ifindex;
    // Refers to run()'s own Callbacks, which outlive this object.
    const InterfaceWatcher::Callbacks &cb;
    bool configured = false;
    bool seen = false;

    // An index is never reused for another interface, so one seen and then
    // missing is gone for good: its wireguard-go ended.
    bool stillThere()
    {
        if (interfaceExists(ifindex)) {
            seen = true;
            return true;
        }
        // Never seen yet counts as still coming. Only run()'s deadline ends that wait.
        if (!seen)
            return true;
        if (cb.onError)
            cb.onError(InterfaceWatcher::kMissingCode, InterfaceWatcher::goneMessage());
        return false;
    }

    // Configures it once it is up; false: stop watching.
    bool tryConfigure()
    {
        if (!stillThere())
            return false;
        if (configured || !interfaceUp(ifindex))
            return true;
        QString error;
        // The code reported when configure fails without setting one.
        int code = 10;
        // A missing configure callback counts as success.
        if (cb.configure && !cb.configure(&error, &code)) {
            if (cb.onError)
                cb.onError(code, error);
            return false;
        }
        // Set before onSetUp, so configure runs at most once.
        configured = true;
        if (cb.onSetUp)
            cb.onSetUp();
        return true;
    }
};

} // namespace

void InterfaceWatcher::run(unsigned ifindex, Callbacks cb, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    WatchedInterface watched{ifindex, cb};
    // The first attempt, made before any poll, covers an interface that is already up.
    if (!watched.tryConfigure())
        return;
    char buf[16384];
    for (;;) {
        const std::optional<int> timeout = pollTimeout(watched.configured, deadline);
        if (!timeout) {
            if (cb.onError)
                cb.onError(kMissingCode, missingMessage());
            return;
        }
        pollfd fds[2] = {{m_sock, POLLIN, 0}, {m_wake, POLLIN, 0}};
        const int r = ::poll(fds, 2, *timeout);
        // EINTR falls through with no revents and leads to a recheck.
        if (r < 0 && errno != EINTR)
            return;
        // Any event on the eventfd, errors included, ends the thread without a callback.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN)) {
            if (!watched.tryConfigure())  // also catches a missed notification
                return;
            continue;
        }
        const ssize_t n = ::recv(m_sock, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == ENOBUFS) {  // lost notifications: look again
                if (!watched.tryConfigure())
                    return;
            }
            continue;
        }
        // Any link change may be ours appearing, or another interface's MTU.
        const auto [linkEvent, routeEvent] = eventsIn(buf, n);
        // Before set-up, route notifications are ignored. After it, a link event first checks that
        // the interface is still there.
        if (!watched.configured) {
            if (linkEvent && !watched.tryConfigure())
                return;
        } else {
            if (linkEvent && !watched.stillThere())
                return;
            if ((routeEvent || linkEvent) && cb.onRouteChange)
                cb.onRouteChange();
        }
    }
}

} // namespace mirel::tunnel
