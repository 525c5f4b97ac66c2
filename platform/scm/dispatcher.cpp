/*
 * Runs one service process against the manager. runServiceDispatcher takes the socket path and
 * token from the environment, clears both, connects, and sends a Dispatch request carrying the
 * token; the reply's name, arguments and boot flag go into a Handle. serviceMain then runs on a
 * thread of its own while the calling thread polls three descriptors: the manager socket, the
 * Handle's wake eventfd, and an eventfd the SIGTERM handler writes to. Status reports from any
 * thread and the dispatcher's acknowledgements share the Handle's write mutex, so their lines
 * never interleave on the one socket. The loop ends when a stopped status is reported or the
 * manager closes the socket, and the service thread is joined before returning.
 */
#include "dispatcher.h"

#include "scmProtocol.h"

#include <QJsonArray>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace mirel::scm {

namespace {

// SIGTERM (the manager's word when it goes away, or a plain kill) is turned
// into a STOP on the dispatcher's thread.
std::atomic<int> g_terminateFd{-1};

// Only writes to the eventfd, a call that may be made inside a signal handler, and restores errno
// so the code it interrupted sees no change; a failed write is ignored.
void onTerminate(int)
{
    const int saved = errno;
    const std::uint64_t one = 1;
    if (const int fd = g_terminateFd.load(); fd >= 0)
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
    errno = saved;
}

class TerminateAsStop {
public:
    TerminateAsStop()
    {
        // Non-blocking, so take() reads nothing and returns false when no SIGTERM came; the
        // counter adds up, so two signals before one take() are reported once.
        m_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        g_terminateFd = m_fd;
        struct sigaction sa {};
        sa.sa_handler = onTerminate;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, &m_previous);
    }
    // The old handler is restored before the descriptor is cleared and closed, so a late SIGTERM
    // never writes to a closed or reused descriptor.
    ~TerminateAsStop()
    {
        ::sigaction(SIGTERM, &m_previous, nullptr);
        g_terminateFd = -1;
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }
    // Whether a SIGTERM came since the last call.
    bool take()
    {
        std::uint64_t n = 0;
        return ::read(m_fd, &n, sizeof(n)) == ssize_t(sizeof(n)) && n > 0;
    }

private:
    int m_fd = -1;
    struct sigaction m_previous {};
};

// Holds the dispatcher's socket by reference; in runServiceDispatcher it is declared after that
// socket, so it never outlives it.
class Handle final : public ServiceHandle {
public:
    Handle(detail::LineSocket &sock, QString name, QStringList args, bool atBoot, QString managerSocket)
        : m_sock(sock), m_name(std::move(name)), m_args(std::move(args)), m_atBoot(atBoot),
          m_managerSocket(std::move(managerSocket))
    {
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~Handle() override
    {
        if (m_wake >= 0)
            ::close(m_wake);
    }

    QString serviceName() const override { return m_name; }
    QStringList startArguments() const override { return m_args; }
    bool startedAtBoot() const override { return m_atBoot; }

    void setControlHandler(std::function<void(Control)> handler) override
    {
        std::lock_guard lock(m_handlerMutex);
        m_handler = std::move(handler);
    }

    // The stopped flag is set inside the lock, so no status can be written after a stopped one;
    // the wake comes after the lock is released and makes the dispatcher's poll return and see the
    // flag.
    bool setStatus(const ServiceStatus &status) override
    {
        bool ok;
        {
            std::lock_guard lock(m_writeMutex);
            if (m_stopped)
                return false; // nothing may follow stopped
            ok = m_sock.write({{"op", op::Status}, {"status", status.toJson()}});
            if (status.state == State::Stopped)
                m_stopped = true;
        }
        if (status.state == State::Stopped)
            wake();
        return ok;
    }

    bool databaseLocked() override
    {
        // Asked on a connection of its own so the dispatcher's stays one-way.
        detail::LineSocket s;
        if (!s.connectTo(m_managerSocket) || !s.write({{"op", op::LockStatus}, {"id", 1}}))
            return false;
        auto reply = s.read(5000);
        return reply && reply->value("locked").toBool();
    }

    // The handler is copied under the lock and called outside it, so a handler may call
    // setControlHandler without deadlocking.
    void handle(Control c)
    {
        std::function<void(Control)> h;
        {
            std::lock_guard lock(m_handlerMutex);
            h = m_handler;
        }
        if (h)
            h(c);
    }

    bool stopped()
    {
        std::lock_guard lock(m_writeMutex);
        return m_stopped;
    }
    void wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof(one));
    }
    int wakeFd() const { return m_wake; }
    std::mutex &writeMutex() { return m_writeMutex; }

private:
    detail::LineSocket &m_sock;
    QString m_name;
    QStringList m_args;
    bool m_atBoot;
    QString m_managerSocket;
    std::mutex m_handlerMutex;
    std::function<void(Control)> m_handler;
    std::mutex m_writeMutex;
    bool m_stopped = false;
    int m_wake = -1;
};

} // namespace

std::uint32_t runServiceDispatcher(const QString &serviceName, ServiceMain serviceMain)
{
    const QString socketPath = qEnvironmentVariable(envServiceSocket);
    const QString token = qEnvironmentVariable(envServiceToken);
    if (socketPath.isEmpty() || token.isEmpty())
        return err::FailedServiceControllerConnect;
    // The token is for this process only; children must not inherit it.
    qunsetenv(envServiceToken);
    qunsetenv(envServiceSocket);

    detail::LineSocket sock;
    if (!sock.connectTo(socketPath))
        return err::FailedServiceControllerConnect;
    if (!sock.write({{"op", op::Dispatch}, {"id", 1}, {"name", serviceName}, {"token", token}}))
        return err::FailedServiceControllerConnect;
    auto reply = sock.read(10000);
    // A reply with no error field reads as 0 and is accepted.
    if (!reply || reply->value("error").toDouble(0) != 0)
        return err::FailedServiceControllerConnect;

    QStringList args;
    for (const QJsonValue &v : reply->value("args").toArray())
        args << v.toString();
    Handle handle(sock, reply->value("name").toString(serviceName), args, reply->value("startedAtBoot").toBool(),
                  socketPath);

    TerminateAsStop terminate;
    std::thread service([&handle, &serviceMain] { serviceMain(handle); });

    while (!handle.stopped()) {
        pollfd fds[3] = {{sock.fd(), POLLIN, 0}, {handle.wakeFd(), POLLIN, 0}, {terminate.fd(), POLLIN, 0}};
        // When the socket reports buffered data, poll is skipped, since data already taken off the
        // descriptor would not make poll return.
        if (!sock.hasBuffered()) {
            const int r = ::poll(fds, 3, -1);
            if (r < 0)
                continue;
            // A SIGTERM is handled before any socket message, and the continue re-checks stopped
            // before polling again.
            if (fds[2].revents) {
                if (terminate.take())
                    handle.handle(Control::Stop);
                continue;
            }
            if (fds[1].revents)
                continue; // woken: re-check stopped
        }
        auto msg = sock.read(0);
        if (!msg) {
            if (sock.closed())
                break; // the manager went away
            continue;
        }
        if (msg->contains("control")) {
            const auto c = Control(std::uint32_t(msg->value("control").toDouble()));
            handle.handle(c);
            // The Ack is written only after the handler returns, under the write mutex it shares
            // with setStatus.
            std::lock_guard lock(handle.writeMutex());
            sock.write({{"op", op::Ack}, {"cid", msg->value("cid")}});
        }
    }
    if (!handle.stopped())
        handle.handle(Control::Shutdown); // the manager is gone: end as at a shutdown
    service.join();
    return 0;
}

} // namespace mirel::scm
