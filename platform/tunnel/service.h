#pragma once
// The service body of one tunnel: derives and checks the tunnel name, connects
// to the service manager as MIREL$<name>, and in the service: reports start
// pending, opens the ring log (code 1), loads the configuration (code 2),
// reports running early at boot with a locked database, runs the tunnel
// session (tunnelSession.h) and reports stopped with the exit codes.
// configRoot (configFile.h) must be set before.

#include <QString>

#include <optional>

namespace mirel::tunnel {

// Blocks for the service's life. nullopt when the service ran (however it
// ended); otherwise the reason it could not run at all: a refused path or
// tunnel name, or the manager's error (1063 when not started by it).
std::optional<QString> runService(const QString &configPath);

} // namespace mirel::tunnel
