#pragma once
// The running part of a tunnel service, from the adapter on. The service body
// (service.h) has already reported start pending, opened the ring log and
// loaded the configuration; runTunnelSession brings the tunnel up, reports its
// states, handles controls, tears everything down (reporting stop pending,
// with the 30-second stop watchdog) and returns why it ended. The caller then
// writes the error to the ring log and reports stopped with the exit codes:
// a Windows error as the Windows exit code; a step's code as the
// service-specific exit code with Windows exit code 1066; none gives 0.

#include "config.h"
#include "ringLog.h"
#include "tunnelNames.h"

#include "dispatcher.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace mirel::tunnel {

// Control requests from the dispatcher's thread to the service body.
class ControlQueue {
public:
    void push(scm::Control c);
    // Waits up to timeoutMs (-1: forever) for the next control.
    std::optional<scm::Control> wait(int timeoutMs);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<scm::Control> m_queue;
};

// Status reports to the manager; remembers what was reported last.
class StatusReporter {
public:
    explicit StatusReporter(scm::ServiceHandle &handle) : m_handle(handle) {}
    // Reports a state; while running or pending start, STOP and SHUTDOWN are
    // accepted when acceptStopShutdown is set.
    void report(scm::State state, bool acceptStopShutdown);
    // Reports the last state again (INTERROGATE).
    void reportAgain();
    scm::State state() const;
    // Reports stopped with the given codes; nothing may be reported after it.
    void reportStopped(std::uint32_t win32ExitCode, std::uint32_t serviceSpecificExitCode);

private:
    scm::ServiceHandle &m_handle;
    mutable std::mutex m_mutex;
    scm::ServiceStatus m_last;
};

struct SessionContext {
    Config config;                // parsed, duplicates removed
    RingLog &log;                 // tagged with the tunnel name
    StatusReporter &status;
    ControlQueue &controls;
    bool startedAtBoot = false;   // started automatically when the manager started
    bool databaseLocked = false;  // the manager's database was locked at the start (at boot only)
    bool reportedRunning = false; // running was reported early (at boot with a locked database)
};

struct SessionResult {
    enum class Kind { None, Service, Windows };
    Kind kind = Kind::None;
    std::uint32_t code = 0; // a ServiceError value or a Windows error number
    QString text;           // the error's own text for the ring log

    static SessionResult ok() { return {}; }
    static SessionResult service(ServiceError e, QString text) { return {Kind::Service, std::uint32_t(e), std::move(text)}; }
    static SessionResult windows(std::uint32_t code, QString text) { return {Kind::Windows, code, std::move(text)}; }
};

SessionResult runTunnelSession(SessionContext &ctx);

} // namespace mirel::tunnel
