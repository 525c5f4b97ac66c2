#pragma once
// PreUp, PostUp, PreDown and PostDown: run with /bin/sh -c and the tunnel's
// name in WIREGUARD_TUNNEL_NAME, only while the DangerousScriptExecution
// DWORD under HKLM "Software\WireGuard" is not 0.

#include <QString>

#include <functional>

namespace mirel::tunnel {

// Whether scripts may run: the registry value unless a gate is set (tests).
using ScriptGate = std::function<bool()>;
void setScriptGate(ScriptGate gate);
bool scriptsAllowed();

enum class ScriptOutcome { Skipped, Ran, Failed };

// An empty command is skipped quietly. Output lines and notes are logged
// under mirel.tunnel.
ScriptOutcome runScript(const QString &command, const QString &tunnelName, QString *error);

} // namespace mirel::tunnel
