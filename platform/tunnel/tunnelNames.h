#pragma once
// Names, paths and exit codes of the tunnel service.

#include <QString>

#include <cstdint>
#include <optional>

namespace mirel::tunnel {

inline constexpr const char *serviceNamePrefix = "MIREL$";
inline constexpr const char *adapterTunnelType = "Mirel Client";
inline constexpr const char *driverLibraryName = "libmirel.so";

// The tunnel name of a configuration path: the file name less ".conf.dpapi"
// or ".conf", with at least one character before it; nullopt otherwise.
std::optional<QString> tunnelNameFromPath(const QString &path);
bool isProtectedConfigPath(const QString &path); // ".conf.dpapi"

// ^[a-zA-Z0-9_=+.-]{1,32}$, and neither the name nor its part before the last
// "." a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case).
bool isValidTunnelName(const QString &name);

QString serviceName(const QString &tunnelName);

// Codes of a failed step, reported as the service-specific exit code.
enum class ServiceError : std::uint32_t {
    Success = 0,
    RingloggerOpen = 1,
    LoadConfiguration = 2,
    CreateNetworkAdapter = 3,
    DnsLookup = 4,
    Firewall = 5,
    DeviceSetConfig = 6,
    DeviceBringUp = 7,
    BindSocketsToDefaultRoutes = 8,
    MonitorMtuChanges = 9,
    SetNetConfig = 10,
    DetermineExecutablePath = 11,
    TrackTunnels = 12,
    EnumerateSessions = 13,
    DropPrivileges = 14,
    RunScript = 15,
    Win32 = 16,
};

QString serviceErrorText(std::uint32_t code);

} // namespace mirel::tunnel
