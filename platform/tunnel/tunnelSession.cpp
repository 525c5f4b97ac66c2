/*
 * Carries a tunnel service from its loaded configuration to its end. ControlQueue hands controls
 * from the dispatcher thread to the session, and StatusReporter serializes status reports and
 * keeps the last one so it can be sent again. runTunnelSession drives a TunnelRun body, which sees
 * the manager only through SessionHost; SessionHost maps run states onto StatusReporter calls and
 * sends log lines to the ring log. A helper thread polls ControlQueue with a 100 ms timeout and
 * hands each control to the run until run() returns. The run's error, if any, becomes a
 * SessionResult that the caller reports stopped with.
 */
#include "tunnelSession.h"

#include "body/tunnelRun.h"

#include <atomic>
#include <thread>

namespace mirel::tunnel {

void ControlQueue::push(scm::Control c)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(c);
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once; every
    // waiter wakes and rechecks the queue.
    m_cv.notify_all();
}

std::optional<scm::Control> ControlQueue::wait(int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    const auto ready = [this] { return !m_queue.empty(); };
    // A negative timeout waits without limit. Otherwise the wait gives nullopt if the queue stays
    // empty for timeoutMs, such as 100 ms in the session's forwarding loop. The predicate absorbs
    // spurious wakeups.
    if (timeoutMs < 0)
        m_cv.wait(lock, ready);
    else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
        return std::nullopt;
    // Controls leave in the order they were pushed.
    const scm::Control c = m_queue.front();
    m_queue.pop_front();
    return c;
}

void StatusReporter::report(scm::State state, bool acceptStopShutdown)
{
    std::lock_guard lock(m_mutex);
    // Each report starts from a fresh status, so exit codes and wait hints from an earlier report
    // do not carry over.
    m_last = scm::ServiceStatus{};
    m_last.state = state;
    m_last.controlsAccepted = acceptStopShutdown ? (scm::AcceptStop | scm::AcceptShutdown) : 0;
    // Only the two pending states get the 3000 ms wait hint; Running keeps the value of a fresh
    // status.
    if (state == scm::State::StartPending || state == scm::State::StopPending)
        m_last.waitHint = 3000;
    // The status is sent while the mutex is held, so reports from the control thread and the body
    // cannot interleave, and m_last matches what was sent last.
    m_handle.setStatus(m_last);
}

void StatusReporter::reportAgain()
{
    std::lock_guard lock(m_mutex);
    m_handle.setStatus(m_last);
}

scm::State StatusReporter::state() const
{
    std::lock_guard lock(m_mutex);
    return m_last.state;
}

void StatusReporter::reportStopped(std::uint32_t win32ExitCode, std::uint32_t serviceSpecificExitCode)
{
    std::lock_guard lock(m_mutex);
    m_last = scm::ServiceStatus{};
    m_last.state = scm::State::Stopped;
    m_last.win32ExitCode = win32ExitCode;
    m_last.serviceSpecificExitCode = serviceSpecificExitCode;
    m_handle.setStatus(m_last);
}

namespace {

// The tunnel body's view of the manager and the ring log.
class SessionHost : public TunnelHost {
public:
    explicit SessionHost(SessionContext &ctx) : m_ctx(ctx) {}
    // The two exit-code parameters are unused here. StopPending always passes false, so STOP and
    // SHUTDOWN are refused while stopping, whatever acceptStop says.
    void reportStatus(RunState s, bool acceptStop, quint32, quint32) override
    {
        switch (s) {
        case RunState::StartPending: m_ctx.status.report(scm::State::StartPending, acceptStop); break;
        case RunState::Running: m_ctx.status.report(scm::State::Running, acceptStop); break;
        case RunState::StopPending: m_ctx.status.report(scm::State::StopPending, false); break;
        case RunState::Stopped: break;  // the caller reports stopped with the codes
        }
    }
    bool startedAtBoot() override { return m_ctx.startedAtBoot; }
    bool databaseLocked() override { return m_ctx.databaseLocked; }
    void log(const QString &line) override { m_ctx.log.log(line); }

private:
    SessionContext &m_ctx;
};

// Copies the parsed configuration field by field into the body's TunnelSpec. A peer without an
// endpoint leaves endpointHost and endpointPort at PeerSpec's defaults.
TunnelSpec specOf(const Config &c)
{
    TunnelSpec s;
    s.name = c.name;
    s.privateKey = c.interface.privateKey;
    s.listenPort = c.interface.listenPort;
    s.mtu = c.interface.mtu;
    s.addresses = c.interface.addresses;
    s.dnsServers = c.interface.dns;
    s.dnsSearch = c.interface.dnsSearch;
    s.preUp = c.interface.preUp;
    s.postUp = c.interface.postUp;
    s.preDown = c.interface.preDown;
    s.postDown = c.interface.postDown;
    s.table = c.interface.table;
    s.tableNumber = c.interface.tableNumber;
    for (const PeerConfig &p : c.peers) {
        PeerSpec ps;
        ps.publicKey = p.publicKey;
        ps.presharedKey = p.presharedKey;
        if (p.endpoint) {
            ps.endpointHost = p.endpoint->host;
            ps.endpointPort = p.endpoint->port;
        }
        ps.keepalive = p.persistentKeepalive;
        ps.allowedIps = p.allowedIps;
        s.peers << ps;
    }
    return s;
}

RunControl runControlOf(scm::Control c)
{
    switch (c) {
    case scm::Control::Stop: return RunControl::Stop;
    case scm::Control::Shutdown: return RunControl::Shutdown;
    case scm::Control::Interrogate: return RunControl::Interrogate;
    }
    // Any control other than Stop, Shutdown and Interrogate becomes RunControl::Other.
    return RunControl::Other;
}

} // namespace

SessionResult runTunnelSession(SessionContext &ctx)
{
    SessionHost host(ctx);
    TunnelRunOptions options;
    // The final stopped state is left to runTunnelSession's caller, which matches SessionHost
    // ignoring RunState::Stopped.
    options.callerFinishes = true;
    options.earlyRunningReported = ctx.reportedRunning;
    TunnelRun run(host, options);

    // Controls reach the body from the dispatcher's queue.
    std::atomic<bool> done{false};
    // The thread captures done, run and ctx by reference. It is joined before the function
    // returns, so those references stay valid for its whole life.
    std::thread forward([&] {
        while (!done.load())
            if (const auto c = ctx.controls.wait(100))
                run.control(runControlOf(*c));
    });
    std::optional<RunError> why;
    run.run(specOf(ctx.config), &why);
    // Once done is set, the forwarder exits after at most one more 100 ms wait, so the join that
    // follows is short.
    done = true;
    forward.join();
    // No RunError means a clean end. A nonzero win32 field takes precedence over the step code.
    if (!why)
        return SessionResult::ok();
    if (why->win32)
        return SessionResult::windows(why->win32, why->text);
    return SessionResult::service(ServiceError(why->code), why->text);
}

} // namespace mirel::tunnel
