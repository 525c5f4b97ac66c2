#include "tunnelSession.h"

namespace mirel::tunnel {

void ControlQueue::push(scm::Control c)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(c);
    }
    m_cv.notify_all();
}

std::optional<scm::Control> ControlQueue::wait(int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    const auto ready = [this] { return !m_queue.empty(); };
    if (timeoutMs < 0)
        m_cv.wait(lock, ready);
    else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
        return std::nullopt;
    const scm::Control c = m_queue.front();
    m_queue.pop_front();
    return c;
}

void StatusReporter::report(scm::State state, bool acceptStopShutdown)
{
    std::lock_guard lock(m_mutex);
    m_last = scm::ServiceStatus{};
    m_last.state = state;
    m_last.controlsAccepted = acceptStopShutdown ? (scm::AcceptStop | scm::AcceptShutdown) : 0;
    if (state == scm::State::StartPending || state == scm::State::StopPending)
        m_last.waitHint = 3000;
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

// Until the adapter layer is wired in, a start ends where the adapter would be made.
SessionResult runTunnelSession(SessionContext &ctx)
{
    ctx.status.report(scm::State::StopPending, false);
    return SessionResult::service(ServiceError::CreateNetworkAdapter,
                                  QStringLiteral("no network adapter layer in this build"));
}

} // namespace mirel::tunnel
