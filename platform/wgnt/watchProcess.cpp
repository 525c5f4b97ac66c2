#include "watchProcess.h"

#include "childSignals.h"
#include "threadCapabilities.h"
#include "uapiExchange.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mirel::wgnt {

namespace {

const char *const kDaemonPaths[] = {"/usr/bin/wireguard-go", "/usr/sbin/wireguard-go", "/usr/local/bin/wireguard-go"};

// A handle that becomes readable when the child ends (-1: none to be had).
int endHandle(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

// Waits up to ms for the child behind the handle to end, without reaping it
// (a plain sleep without a handle): the callers' loops keep their limits but
// go on as soon as the child has ended, not at the next 100 ms step.
void waitStep(int handle, int ms)
{
    if (handle < 0) {
        ::poll(nullptr, 0, ms);
        return;
    }
    pollfd p{handle, POLLIN, 0};
    ::poll(&p, 1, ms);
}

// How wireguard-go ended, from its watch process's exit status.
void reportEnd(MirelWgAdapter *a, int watcherStatus)
{
    const int code = WIFEXITED(watcherStatus) ? WEXITSTATUS(watcherStatus) : -1;
    if (code > 128)
        logf(MIREL_WG_LOG_ERR, "wireguard-go for %s ended by signal %d", a->ifname.c_str(), code - 128);
    else
        logf(MIREL_WG_LOG_ERR, "wireguard-go for %s ended with status %d", a->ifname.c_str(), code);
}

void readDaemonOutput(MirelWgAdapter *a)
{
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
            const MirelWgLogLevel level = line.rfind("ERROR:", 0) == 0 ? MIREL_WG_LOG_ERR : MIREL_WG_LOG_INFO;
            if (mode == MIREL_WG_ADAPTER_LOG_ON_WITH_PREFIX)
                logf(level, "%s: %s", a->ifname.c_str(), line.c_str());
            else
                logf(level, "%s", line.c_str());
        }
    }
    if (a->closing.load())
        return;
    // wireguard-go ended on its own; its watch process follows it at once.
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(watcher, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != watcher)
        return; // the adapter's close reaped it and tells how it ended
    a->reaped = true;
    reportEnd(a, status);
}

// wireguard-go handles packets from the network: it gets CAP_NET_ADMIN for its
// TUN device and socket marks, and CAP_NET_BIND_SERVICE for a listen port
// below 1024, nothing else. The watch process itself needs no capability.
constexpr std::uint64_t kDaemonCapabilities = mirel::caps::bit(CAP_NET_ADMIN) | mirel::caps::bit(CAP_NET_BIND_SERVICE);

// The watch process's exit status for how wireguard-go ended: its own status
// (below 128), or 128 + the signal that ended it.
int endCode(int status) { return WIFEXITED(status) ? (WEXITSTATUS(status) & 127) : 128 + WTERMSIG(status); }

// Only async-signal-safe calls between fork and exec/_exit.
[[noreturn]] void runWatcher(const char *path, char *const argv[], char *const envp[], int lifelineRead, int outWrite,
                             const char *socket, int lastCap)
{
    // It ends when its owner does, not on the signals that end the owner's group.
    mirel::caps::setEndingSignals(SIG_IGN);
    if (!mirel::caps::limitThreadCapabilities(kDaemonCapabilities, 0, lastCap))
        _exit(123);
    // Keep only the two pipe ends (as 3 and 4): nothing else of the owner's.
    const int l = ::fcntl(lifelineRead, F_DUPFD, 10);
    const int o = ::fcntl(outWrite, F_DUPFD, 10);
    if (l < 0 || o < 0 || ::dup2(l, 3) != 3 || ::dup2(o, 4) != 4)
        _exit(124);
    ::syscall(SYS_close_range, 5u, ~0u, 0u);
    lifelineRead = 3;
    outWrite = 4;
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        mirel::caps::resetSignalsForExec();
        ::dup2(outWrite, 1);
        ::dup2(outWrite, 2);
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execve(path, argv, envp);
        _exit(127);
    }
    ::close(outWrite);
    if (daemon < 0)
        _exit(126);
    pollfd p{lifelineRead, POLLIN, 0};
    for (;;) {
        int status = 0;
        if (::waitpid(daemon, &status, WNOHANG) == daemon) {
            ::unlink(socket);
            _exit(endCode(status));
        }
        const int r = ::poll(&p, 1, 200);
        if (r > 0) {
            // Owner closed its end (or died): end wireguard-go, gently first.
            // The owner may have closed it because wireguard-go was ending on
            // its own (its interface goes before it can be waited for).
            bool ended = ::waitpid(daemon, &status, WNOHANG) == daemon;
            bool killed = false;
            const int handle = ended ? -1 : endHandle(daemon);
            if (!ended)
                ::kill(daemon, SIGTERM);
            for (int i = 0; i < 30 && !ended; ++i) {
                ended = ::waitpid(daemon, &status, WNOHANG) == daemon;
                if (!ended)
                    waitStep(handle, 100);
            }
            if (handle >= 0)
                ::close(handle);
            if (!ended) {
                ::kill(daemon, SIGKILL);
                killed = true;
                ::waitpid(daemon, &status, 0);
            }
            ::unlink(socket);  // wireguard-go leaves it behind when ended
            // What our own signals bring about is no news; any other end
            // (killed by someone else, a failure) is told as it was.
            const bool ours = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                              (WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || (killed && WTERMSIG(status) == SIGKILL)));
            _exit(ours ? 0 : endCode(status));
        }
    }
}

} // namespace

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
    const std::string socket = socketPath(a);
    char *argv[] = {pathCopy.data(), const_cast<char *>("-f"), ifn.data(), nullptr};
    char *envp[] = {const_cast<char *>("WG_PROCESS_FOREGROUND=1"), const_cast<char *>("LOG_LEVEL=verbose"),
                    const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    const int lastCap = mirel::caps::lastCapability();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(life[1]);
        ::close(out[0]);
        // The pipe ends are close-on-exec; the daemon gets only its output pipe.
        runWatcher(path, argv, envp, life[0], out[1], socket.c_str(), lastCap);
    }
    const int saved = errno;
    ::close(life[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(life[1]);
        ::close(out[0]);
        errno = saved;
        return false;
    }
    a->watcher = pid;
    a->lifeline = life[1];
    a->output = out[0];
    a->reader = std::thread(readDaemonOutput, a);
    return true;
}

void stopDaemon(MirelWgAdapter *a)
{
    a->closing = true;
    if (a->lifeline >= 0) {
        ::close(a->lifeline);
        a->lifeline = -1;
    }
    if (a->watcher > 0 && !a->reaped.load()) {
        int status = 0;
        pid_t r = 0;
        // The watch process allows wireguard-go 3 s before killing it.
        const int handle = endHandle(a->watcher);
        for (int i = 0; i < 60 && (r = ::waitpid(a->watcher, &status, WNOHANG)) == 0; ++i)
            waitStep(handle, 100);
        if (handle >= 0)
            ::close(handle);
        if (r == 0 && (r = ::waitpid(a->watcher, &status, WNOHANG)) == 0) {
            ::kill(a->watcher, SIGKILL);
            ::waitpid(a->watcher, &status, 0);
        } else if (r == a->watcher && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            // Reaped here before the output reader could: an end not of our
            // making (wireguard-go killed or failed) is told all the same.
            reportEnd(a, status);
        }
        a->watcher = -1;
    }
    if (a->reader.joinable())
        a->reader.join();
    if (a->output >= 0) {
        ::close(a->output);
        a->output = -1;
    }
    ::unlink(socketPath(a).c_str());
}

const char *daemonPath()
{
    for (const char *p : kDaemonPaths)
        if (::access(p, X_OK) == 0)
            return p;
    return nullptr;
}

} // namespace mirel::wgnt
