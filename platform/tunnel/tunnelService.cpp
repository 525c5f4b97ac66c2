/*
 * Runs one tunnel as a service whose work is done by TunnelRun, through a TunnelHost that maps run
 * states onto the service manager. serviceBody sends manager controls to the run from the start,
 * reports start pending, opens the ring log and sends Qt messages into it. It then loads the
 * configuration and calls run. Failures before run go through failEarly. Guard objects clear the
 * control handler and restore the message handler on every return.
 */
#include "tunnelService.h"

#include "body/tunnelRun.h"
#include "wgQuickConfig.h"
#include "configFile.h"
#include "dispatcher.h"
#include "ringLog.h"
#include "tunnelContract.h"
#include "tunnelLogging.h"

#include <QDir>

#include <atomic>
#include <mutex>

namespace mirel::tunnel {

namespace {

std::atomic<RingLog *> g_messageLog{nullptr};

// The handler that was installed before this one. It is used while no log is open and is
// reinstalled on exit.
std::atomic<QtMessageHandler> g_previousHandler{nullptr};

// Every message of the service (mirel.tunnel, mirel.wgnt, and the program's
// own, a crash report for example) is a ring-log line while the log is open.
void messageToRingLog(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    if (RingLog *log = g_messageLog.load())
        log->log((type == QtFatalMsg ? QStringLiteral("fatal: ") : QString()) + msg);
    else if (const QtMessageHandler previous = g_previousHandler.load())
        previous(type, context, msg);
}

// The tunnel body's view of the service manager.
class ServiceHost : public TunnelHost {
public:
    explicit ServiceHost(scm::ServiceHandle &handle) : m_handle(handle) {}

    void reportStatus(RunState s, bool acceptStop, quint32 win32ExitCode, quint32 serviceSpecificCode) override
    {
        scm::ServiceStatus st;
        switch (s) {
        case RunState::StartPending: st.state = scm::State::StartPending; break;
        case RunState::Running: st.state = scm::State::Running; break;
        case RunState::StopPending: st.state = scm::State::StopPending; break;
        case RunState::Stopped: st.state = scm::State::Stopped; break;
        }
        // Stop and shutdown are accepted only when asked for, and never while stopping or stopped.
        if (acceptStop && s != RunState::StopPending && s != RunState::Stopped)
            st.controlsAccepted = scm::AcceptStop | scm::AcceptShutdown;
        // Pending states carry a 3000 ms wait hint.
        if (s == RunState::StartPending || s == RunState::StopPending)
            st.waitHint = 3000;
        st.win32ExitCode = win32ExitCode;
        st.serviceSpecificExitCode = serviceSpecificCode;
        // Only the setStatus call is serialized, so concurrent reports reach the handle one at a
        // time.
        std::lock_guard lock(m_mutex);
        m_handle.setStatus(st);
    }
    bool startedAtBoot() override { return m_handle.startedAtBoot(); }
    bool databaseLocked() override { return m_handle.databaseLocked(); }

    // A start that ends before the tunnel body runs: the same exit rule and
    // the same last lines as the body's own stop.
    void failEarly(const RunError &error)
    {
        // Stop pending comes first, then the error and closing lines go to the log, then stopped
        // is reported with the codes from exitFor.
        reportStatus(RunState::StopPending, false, 0, 0);
        qCCritical(lcTunnel).noquote() << errorLine(error);
        qCInfo(lcTunnel).noquote() << QStringLiteral("Shutting down");
        const RunExit exit = exitFor(error);
        reportStatus(RunState::Stopped, false, exit.win32ExitCode, exit.serviceSpecificExitCode);
    }

private:
    scm::ServiceHandle &m_handle;
    std::mutex m_mutex;
};

RunControl runControlOf(scm::Control c)
{
    switch (c) {
    case scm::Control::Stop: return RunControl::Stop;
    case scm::Control::Shutdown: return RunControl::Shutdown;
    case scm::Control::Interrogate: return RunControl::Interrogate;
    }
    // Any other control value becomes Other.
    return RunControl::Other;
}

void serviceBody(scm::ServiceHandle &handle, const QString &path, const QString &name)
{
    ServiceHost host(handle);
    TunnelRun run(host);
    // A STOP that comes before the tunnel body runs is kept by the run.
    handle.setControlHandler([&run](scm::Control c) { run.control(runControlOf(c)); });
    struct ClearHandler {
        scm::ServiceHandle &h;
        // Declared after run, so it clears the handler before run is destroyed and no callback is
        // left pointing at it.
        ~ClearHandler() { h.setControlHandler({}); }
    } clearHandler{handle};
    host.reportStatus(RunState::StartPending, false, 0, 0);

    std::unique_ptr<RingLog> log;
    try {
        log = RingLog::open(QDir(configRoot()).filePath(QStringLiteral("log.bin")));
    } catch (const std::exception &e) {
        host.failEarly({CodeRingLog, 0, QString::fromUtf8(e.what())});
        return;
    }
    g_messageLog = log.get();
    // Installed after g_messageLog is set, so the first redirected message already finds the log.
    g_previousHandler = qInstallMessageHandler(messageToRingLog);
    // Declared after log, so it runs first on return: messages go back to the previous handler
    // before the log is unmapped.
    struct Restore {
        ~Restore()
        {
            qInstallMessageHandler(g_previousHandler.load());
            g_messageLog = nullptr;
        }
    } restore;

    qCInfo(lcTunnel).noquote() << QStringLiteral("Starting %1").arg(serviceName(name));
    // Reports what open removed or moved aside in the log's place.
    if (!log->replaced().isEmpty())
        qCWarning(lcTunnel).noquote() << QStringLiteral("Replaced %1: it was %2").arg(log->path(), log->replaced());
    Config config;
    try {
        config = loadConfigFile(path);
    } catch (const std::exception &e) {
        host.failEarly({CodeLoadConfiguration, 0, QString::fromUtf8(e.what())});
        return;
    }
    config.deduplicate();
    // From here on, every log line carries the configuration's name.
    log->setTunnelName(config.name);
    qCInfo(lcTunnel).noquote() << QStringLiteral("Loaded configuration");
    run.run(config);
}

} // namespace

std::optional<QString> runService(const QString &configPath)
{
    const auto name = tunnelNameFromPath(configPath);
    if (!name)
        return QStringLiteral("Path must end in either .conf.dpapi or .conf");
    if (!isValidTunnelName(*name))
        return QStringLiteral("Tunnel name is not valid");
    const QString tunnel = *name;
    const std::uint32_t rc = scm::runServiceDispatcher(
        serviceName(tunnel), [&configPath, &tunnel](scm::ServiceHandle &h) { serviceBody(h, configPath, tunnel); });
    if (rc != 0)
        return scm::errorText(rc);
    return std::nullopt;
}

} // namespace mirel::tunnel
