/*
 * Runs one tunnel as a service. runService checks the name taken from the configuration path and
 * hands a body to the service dispatcher. The body queues manager controls, reports start pending,
 * opens the ring log and sends Qt messages into it. It then loads and deduplicates the
 * configuration, runs the tunnel session and reports stopped. Every end goes through finish, which
 * turns a session result into exit codes and closing log lines.
 */
#include "service.h"

#include "configFile.h"
#include "tunnelSession.h"

#include <QDir>

#include <atomic>

namespace mirel::tunnel {

namespace {

// Set only while serviceBody holds the log open; while it is null, messages go to stderr.
std::atomic<RingLog *> g_messageLog{nullptr};

// The program's own runtime messages go to the ring log too.
void messageToRingLog(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (RingLog *log = g_messageLog.load())
        log->log((type == QtFatalMsg ? QStringLiteral("fatal: ") : QString()) + msg);
    else
        std::fprintf(stderr, "%s\n", qPrintable(msg));
}

void finish(StatusReporter &status, RingLog *log, const SessionResult &result)
{
    std::uint32_t win32 = 0;
    std::uint32_t specific = 0;
    // A Windows result sets the Win32 exit code directly. A service result sets
    // ServiceSpecificError with its own code as the specific code. Any other kind reports stopped
    // with both codes 0.
    if (result.kind == SessionResult::Kind::Windows) {
        win32 = result.code;
        if (log)
            log->log(QStringLiteral("%1: %2").arg(scm::errorText(result.code), result.text));
    } else if (result.kind == SessionResult::Kind::Service) {
        win32 = scm::err::ServiceSpecificError;
        specific = result.code;
        if (log)
            log->log(QStringLiteral("%1: %2").arg(serviceErrorText(result.code), result.text));
    }
    if (log)
        log->log(QStringLiteral("Shutting down"));
    status.reportStopped(win32, specific);
}

void serviceBody(scm::ServiceHandle &handle, const QString &path, const QString &name)
{
    StatusReporter status(handle);
    ControlQueue controls;
    // Controls are only queued here, for the session to take from controls.
    handle.setControlHandler([&controls](scm::Control c) { controls.push(c); });
    status.report(scm::State::StartPending, false);

    std::unique_ptr<RingLog> log;
    try {
        log = RingLog::open(QDir(configRoot()).filePath(QStringLiteral("log.bin")));
    } catch (const std::exception &e) {
        status.report(scm::State::StopPending, false);
        // With no log yet, finish gets null and the reason reaches only the exit codes.
        finish(status, nullptr, SessionResult::service(ServiceError::RingloggerOpen, QString::fromUtf8(e.what())));
        return;
    }
    g_messageLog = log.get();
    const QtMessageHandler previous = qInstallMessageHandler(messageToRingLog);
    // Declared after log, so it is destroyed first: the previous handler is back and g_messageLog
    // is cleared before the log is unmapped.
    struct Restore {
        QtMessageHandler h;
        ~Restore()
        {
            qInstallMessageHandler(h);
            g_messageLog = nullptr;
        }
    } restore{previous};

    log->log(QStringLiteral("Starting %1").arg(serviceName(name)));
    Config config;
    try {
        config = loadConfigFile(path);
    } catch (const std::exception &e) {
        status.report(scm::State::StopPending, false);
        finish(status, log.get(),
               SessionResult::service(ServiceError::LoadConfiguration, QString::fromUtf8(e.what())));
        return;
    }
    config.deduplicate();
    log->setTunnelName(config.name);
    log->log(QStringLiteral("Loaded configuration"));

    SessionContext ctx{std::move(config), *log, status, controls};
    ctx.startedAtBoot = handle.startedAtBoot();
    // At boot with a locked database, running is reported before the session starts.
    // reportedRunning tells the session this has already been done.
    if (ctx.startedAtBoot) {
        ctx.databaseLocked = handle.databaseLocked();
        if (ctx.databaseLocked) {
            status.report(scm::State::Running, false);
            ctx.reportedRunning = true;
        }
    }
    const SessionResult result = runTunnelSession(ctx);
    finish(status, log.get(), result);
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
