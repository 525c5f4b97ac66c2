/*
 * Decides whether hook commands may run, and runs them through /bin/sh. scriptsAllowed asks a gate
 * that can be set at run time first and otherwise reads a machine registry DWORD. runScript checks
 * that permission on every call, passes the tunnel name in the environment and logs each output
 * line. It turns a failed start or a non-zero exit into Failed with a message.
 */
#include "scripts.h"
#include "childProcess.h"

#include "registry.h"
#include "tunnelLogging.h"

#include <mutex>

namespace mirel::tunnel {

namespace {
// Guards g_gate, which setScriptGate may replace while another thread calls scriptsAllowed.
std::mutex g_gateMutex;
ScriptGate g_gate;
} // namespace

void setScriptGate(ScriptGate gate)
{
    std::lock_guard l(g_gateMutex);
    g_gate = std::move(gate);
}

bool scriptsAllowed()
{
    {
        std::lock_guard l(g_gateMutex);
        // An installed gate decides alone, and the registry is then never read.
        if (g_gate)
            return g_gate();
    }
    try {
        const auto key = registry::Key::openLocalMachine(QStringLiteral("Software\\WireGuard"), registry::Read);
        const auto value = key.dword(QStringLiteral("DangerousScriptExecution"));
        return value && *value != 0;
    } catch (const std::exception &) {
        return false;  // no key, no value or another type: not allowed
    }
}

ScriptOutcome runScript(const QString &command, const QString &tunnelName, QString *error)
{
    if (command.trimmed().isEmpty())
        return ScriptOutcome::Skipped;
    if (!scriptsAllowed()) {
        qCInfo(lcTunnel).noquote()
            << QStringLiteral("Skipping execution of script, because dangerous script execution is safely disabled: %1").arg(command);
        return ScriptOutcome::Skipped;
    }
    qCInfo(lcTunnel).noquote() << QStringLiteral("Executing: `%1`").arg(command);
    const ChildResult r = runChild({QStringLiteral("/bin/sh"), QStringLiteral("-c"), command},
                                   {QStringLiteral("WIREGUARD_TUNNEL_NAME=") + tunnelName}, {},
                                   [](const QString &line) { qCInfo(lcTunnel).noquote() << QStringLiteral("cmd> ") + line; });
    if (!r.started) {
        if (error)
            *error = QStringLiteral("Unable to run /bin/sh: ") + r.error;
        return ScriptOutcome::Failed;
    }
    // A negative exit code is taken as an end by signal; only exit code 0 counts as Ran.
    if (r.exitCode != 0) {
        if (error)
            *error = r.exitCode < 0 ? QStringLiteral("Command was ended by a signal")
                                    : QStringLiteral("Command exited with status %1").arg(r.exitCode);
        return ScriptOutcome::Failed;
    }
    return ScriptOutcome::Ran;
}

} // namespace mirel::tunnel
