#pragma once
// The running part of the service body: from the loaded configuration to the
// end of the stop sequence. Resolves endpoints, creates the adapter, runs the
// scripts, enables the firewall, drops privileges, hands the peers to the
// driver, brings the adapter up, configures its interface when it shows up,
// reports the states, waits for STOP/SHUTDOWN or a failure, and tears down.
// Its log lines go out under mirel.tunnel (tunnelLogging.h).

#include "body/exitCodes.h"
#include "wgQuickConfig.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace mirel::tunnel {

enum class RunState { StartPending, Running, StopPending, Stopped };
enum class RunControl { Stop, Shutdown, Interrogate, Other };

// What the body needs of the service manager.
class TunnelHost {
public:
    virtual ~TunnelHost() = default;
    virtual void reportStatus(RunState state, bool acceptStop, quint32 win32ExitCode, quint32 serviceSpecificCode) = 0;
    virtual bool startedAtBoot() = 0;
    virtual bool databaseLocked() = 0;
};

struct TunnelRunOptions {
    std::chrono::milliseconds interfaceLimit = std::chrono::seconds(60);
    std::chrono::milliseconds stopLimit = std::chrono::seconds(30);
    // What a hung stop does after writing the stacks; exits with 777 unless replaced.
    std::function<void()> onStopTimeout;
    QStringList driverFolders;       // empty: the program's folder, then the system's
    QStringList resolvconfCommand;   // empty: the system's resolvconf
    std::chrono::milliseconds resolveRetryDelay = std::chrono::seconds(4);
    std::chrono::milliseconds adapterRetryDelay = std::chrono::seconds(1);
    // Only the running thread gives up its capabilities, not the process:
    // for a test that runs the tunnel inside its own process.
    bool dropThreadPrivilegesOnly = false;
};

class TunnelRun {
public:
    explicit TunnelRun(TunnelHost &host, TunnelRunOptions options = {});

    // Control requests from the manager; any thread. A STOP or SHUTDOWN that
    // comes before controls are accepted (a SIGTERM, a manager that went away)
    // is kept: the start ends as soon as it can and the tunnel stops cleanly.
    void control(RunControl c);

    // Runs the tunnel of a loaded (deduplicated) configuration to its end
    // (blocking): logs the error that ended it (if any), tears down and
    // reports stopped with its exit codes, which it also returns.
    RunExit run(const Config &config);

private:
    struct Event {
        enum Kind { Control, WatcherError, SetUp } kind;
        RunControl control = RunControl::Other;
        RunError error;
    };
    void post(Event e);
    Event next();

    // One tunnel as far as its start got, with the steps of the start.
    struct Tunnel;
    std::optional<RunError> start(Tunnel &t);
    std::optional<RunError> waitForEnd(Tunnel &t);
    RunExit stop(Tunnel &t, const std::optional<RunError> &error);
    void report(RunState s, bool acceptStop, const RunExit &exit = {});

    TunnelHost &m_host;
    TunnelRunOptions m_options;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Event> m_events;
    int m_pendingErrors = 0, m_pendingSetUps = 0;
    bool m_acceptingControls = false;
    std::atomic<bool> m_stopRequested{false};
};

} // namespace mirel::tunnel
