/*
 * Forks a watch process that outlives its owner and, once the write end of a pipe closes, removes
 * the policy rules and runs the resolver removal command, according to the last state byte it
 * read. start() builds everything the child needs before the fork, and the child keeps the owner's
 * netfilter netlink sockets open until it exits. setRulesInPlace() and setDnsInPlace() write the
 * whole state as one byte under the mutex. finish() writes zero, closes the pipe and reaps the
 * child, so a clean stop undoes nothing. Before start() and after finish(), send() writes nothing.
 */
#include "cleanupWatch.h"

#include "childSignals.h"

#include <QDir>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace mirel::tunnel {

namespace {

// Bits of the state byte. Each byte the owner sends is a complete state, not a change.
constexpr unsigned char kRulesInPlace = 1;
constexpr unsigned char kDnsInPlace = 2;

// Everything the watch process needs, made before the fork: after it only
// system calls are safe, as other threads may hold any lock.
struct ChildPlan {
    // The read end of the pipe. The child reads it until end of file.
    int pipe = -1;
    // Must be ascending: closeAllBut() closes the gaps between consecutive entries.
    std::vector<int> keep;  // sorted
    std::vector<std::string> rules;
    std::vector<std::string> dnsArgs;
    // Points into dnsArgs, so dnsArgs must not change once this is filled. It is null-terminated
    // only when there is a command.
    std::vector<char *> dnsArgv;
};

// Any getsockopt failure, such as a descriptor that is not a socket, gives false. Only netlink
// sockets of the netfilter protocol pass.
bool isNetfilterSocket(int fd)
{
    int domain = 0, protocol = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK)
        return false;
    len = sizeof protocol;
    return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == NETLINK_NETFILTER;
}

// Closes every descriptor not in keep. For keep {3, 7} it closes 0–2, then 4–6, then 8 upward. A
// repeated entry closes nothing extra, because from is already past it.
void closeAllBut(const std::vector<int> &keep)
{
    unsigned from = 0;
    for (int fd : keep) {
        if (unsigned(fd) > from)
            ::syscall(SYS_close_range, from, unsigned(fd) - 1, 0u);
        from = unsigned(fd) + 1;
    }
    ::syscall(SYS_close_range, from, ~0u, 0u);
}

// Sends each prebuilt rtnetlink request unchanged except for a fresh sequence number. It waits up
// to one second for each reply and ignores what the reply says.
void removeRules(const std::vector<std::string> &rules)
{
    const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0)
        return;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    char buf[512];
    unsigned seq = 1;
    for (const std::string &rule : rules) {
        // A request longer than the buffer is skipped rather than truncated.
        if (rule.size() > sizeof buf)
            continue;
        std::memcpy(buf, rule.data(), rule.size());
        // Assumes every request begins with its nlmsghdr.
        reinterpret_cast<nlmsghdr *>(buf)->nlmsg_seq = seq++;
        if (::sendto(sock, buf, rule.size(), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
            continue;
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, 1000) == 1)
            ::recv(sock, buf, sizeof buf, 0);  // the acknowledgement; a missing rule is no matter
    }
    ::close(sock);
}

// execve does no PATH search, so argv[0] must be a path. The command gets 10 s, then SIGKILL, and
// is reaped either way. A failed exec exits with 127.
void runBounded(char *const argv[])
{
    const pid_t child = ::fork();
    if (child == 0) {
        caps::resetSignalsForExec();
        ::execve(argv[0], argv, environ);
        _exit(127);
    }
    if (child < 0)
        return;
    // poll with no descriptors serves as a 50 ms sleep between non-blocking waits.
    int status = 0;
    for (int i = 0; i < 200; ++i) {  // 10 s
        if (::waitpid(child, &status, WNOHANG) == child)
            return;
        ::poll(nullptr, 0, 50);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
}

[[noreturn]] void runChild(ChildPlan &plan)
{
    // Lives on after its owner by design: the signals that end a service's
    // process group must not end the clean-up with it.
    caps::setEndingSignals(SIG_IGN);
    ::prctl(PR_SET_NAME, "mirel-cleanup", 0, 0, 0);
    closeAllBut(plan.keep);
    // Standard streams point at /dev/null so the DNS command never writes to a closed descriptor.
    // The pipe is spared if it happens to be 0–2.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd < 3; ++fd)
            if (fd != plan.pipe)
                ::dup2(null, fd);
        if (null > 2)
            ::close(null);
    }
    // Starts at zero, so an owner that dies before its first send leaves nothing to undo.
    unsigned char state = 0;
    for (;;) {
        unsigned char buf[64];
        const ssize_t n = ::read(plan.pipe, buf, sizeof buf);
        if (n > 0) {
            // Only the newest byte of a read counts. Reading bytes 1, 3, 2 leaves state 2, so only
            // the DNS removal runs.
            state = buf[n - 1];
            continue;
        }
        // EINTR is retried. Any other error, like end of file, means the owner's write end is
        // gone.
        if (n < 0 && errno == EINTR)
            continue;
        break;  // the owner has gone, cleanly or not
    }
    if (state & kRulesInPlace)
        removeRules(plan.rules);
    if ((state & kDnsInPlace) && !plan.dnsArgv.empty())
        runBounded(plan.dnsArgv.data());
    _exit(0);  // and with it goes the firewall table's last socket
}

} // namespace

// Destroying the watch tells the child nothing is in place. Anything still set at that point is no
// longer undone after a crash.
CleanupWatch::~CleanupWatch()
{
    finish();
}

// Does nothing and succeeds if a watch is already running. The pipe is close-on-exec, so programs
// the owner execs never hold the write end and keep the watch waiting.
bool CleanupWatch::start(const Plan &plan, QString *error)
{
    if (m_pid > 0)
        return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (error)
            *error = QStringLiteral("Unable to start the clean-up watch: ") + QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    ChildPlan child;
    child.pipe = fds[0];
    child.keep.push_back(fds[0]);
    // The netfilter sockets open right now are kept in the child, so the tables they own outlive a
    // crash of this process.
    for (const QString &entry : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        bool ok = false;
        const int fd = entry.toInt(&ok);
        if (ok && fd != fds[0] && fd != fds[1] && isNetfilterSocket(fd))
            child.keep.push_back(fd);
    }
    std::sort(child.keep.begin(), child.keep.end());
    for (const QByteArray &r : plan.ruleRemovals)
        child.rules.emplace_back(r.constData(), size_t(r.size()));
    for (const QString &a : plan.dnsRemoval)
        child.dnsArgs.push_back(a.toStdString());
    for (std::string &a : child.dnsArgs)
        child.dnsArgv.push_back(a.data());
    // Without a command, dnsArgv stays empty and the child skips the DNS removal.
    if (!child.dnsArgv.empty())
        child.dnsArgv.push_back(nullptr);

    // The child never returns: runChild() ends in _exit().
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[1]);
        runChild(child);
    }
    // errno is saved before close() can overwrite it.
    const int saved = errno;
    ::close(fds[0]);
    if (pid < 0) {
        ::close(fds[1]);
        if (error)
            *error = QStringLiteral("Unable to start the clean-up watch: ") + QString::fromLocal8Bit(strerror(saved));
        return false;
    }
    m_pid = pid;
    m_pipe = fds[1];
    // A new watch starts with nothing in place.
    m_state = 0;
    return true;
}

// Sets or clears one bit and sends the whole state, leaving the other bit as it was.
void CleanupWatch::setRulesInPlace(bool inPlace)
{
    std::lock_guard l(m_mutex);
    m_state = inPlace ? (m_state | kRulesInPlace) : (m_state & ~kRulesInPlace);
    send();
}

void CleanupWatch::setDnsInPlace(bool inPlace)
{
    std::lock_guard l(m_mutex);
    m_state = inPlace ? (m_state | kDnsInPlace) : (m_state & ~kDnsInPlace);
    send();
}

// The caller holds m_mutex. The write is retried only on EINTR; other errors are ignored.
void CleanupWatch::send()
{
    if (m_pipe < 0)
        return;
    const unsigned char state = m_state;
    while (::write(m_pipe, &state, 1) < 0 && errno == EINTR) {
    }
}

// Zero is written before the close. The child then reaches end of file with state 0 and exits
// without undoing anything. Does nothing if no watch was started.
void CleanupWatch::finish()
{
    std::lock_guard l(m_mutex);
    if (m_pid <= 0)
        return;
    m_state = 0;
    send();
    ::close(m_pipe);
    m_pipe = -1;
    int status = 0;
    // Blocks until the child exits, which follows promptly from the end of file.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

} // namespace mirel::tunnel
