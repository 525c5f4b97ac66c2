#pragma once
// The names that the plugin's native half writes and the tunnel service
// reads. Both link this one copy: a change here reaches both sides.

#include <QString>

#include <optional>

struct stat;

namespace mirel::tunnel {

inline constexpr const char *serviceNamePrefix = "MIREL$";
inline constexpr const char *protectedConfigSuffix = ".conf.dpapi";
inline constexpr const char *plainConfigSuffix = ".conf";

// ^[a-zA-Z0-9_=+.-]{1,32}$, and neither the name nor its part before the last
// "." a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case).
bool isValidTunnelName(const QString &name);

// "MIREL$" followed by the tunnel name.
QString serviceName(const QString &tunnelName);

// "<tunnel>.conf.dpapi": the file the native half writes.
QString protectedConfigFileName(const QString &tunnelName);

// The tunnel name of a configuration path: the file name less ".conf.dpapi"
// or ".conf", with at least one character before it; nullopt otherwise.
std::optional<QString> tunnelNameFromPath(const QString &path);
bool isProtectedConfigPath(const QString &path); // ".conf.dpapi"

// In the folder the tunnels share, a name is this process's to replace or
// remove only when it is its own regular file with no other name. Given what
// lstat/fstatat said of the name: empty when so, else what it is ("a
// symbolic link", "a FIFO", "a folder", "a file of uid 1000", ...).
QString whyNotOwnFile(const struct stat &st);

} // namespace mirel::tunnel
