#pragma once
// The service body of one tunnel: derives and checks the tunnel name, connects
// to the service manager as MIREL$<name>, and in the service: reports start
// pending, opens the ring log (code 1), loads the configuration (code 2),
// and hands the rest to the tunnel body (body/tunnelRun.h), which reports the
// states, tears down and reports stopped with the exit codes. Controls from
// the manager go straight to the body.
// configRoot (configFile.h) must be set before.

#include <QString>

#include <optional>

namespace mirel::tunnel {

// Blocks for the service's life. nullopt when the service ran (however it
// ended); otherwise the reason it could not run at all: a refused path or
// tunnel name, or the manager's error (1063 when not started by it).
std::optional<QString> runService(const QString &configPath);

} // namespace mirel::tunnel
