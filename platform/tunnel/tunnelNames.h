#pragma once
// Names and paths of the tunnel service.

#include <QString>

#include <optional>

namespace mirel::tunnel {

inline constexpr const char *serviceNamePrefix = "MIREL$";

// The tunnel name of a configuration path: the file name less ".conf.dpapi"
// or ".conf", with at least one character before it; nullopt otherwise.
std::optional<QString> tunnelNameFromPath(const QString &path);
bool isProtectedConfigPath(const QString &path); // ".conf.dpapi"

// ^[a-zA-Z0-9_=+.-]{1,32}$, and neither the name nor its part before the last
// "." a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case).
bool isValidTunnelName(const QString &name);

QString serviceName(const QString &tunnelName);

} // namespace mirel::tunnel
