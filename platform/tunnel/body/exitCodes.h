#pragma once
// The service's own error codes and their texts as the ring log shows them.

#include <QString>

namespace mirel::tunnel {

enum ServiceCode : int {
    CodeNone = 0,
    CodeRingLog = 1,
    CodeLoadConfiguration = 2,
    CodeCreateAdapter = 3,
    CodeDnsLookup = 4,
    CodeFirewall = 5,
    CodeDeviceSetConfig = 6,
    CodeDeviceBringUp = 7,
    CodeBindSocketsToDefaultRoutes = 8,
    CodeMonitorMtuChanges = 9,
    CodeSetNetConfig = 10,
    CodeDetermineExecutablePath = 11,
    CodeTrackTunnels = 12,
    CodeEnumerateSessions = 13,
    CodeDropPrivileges = 14,
    CodeRunScript = 15,
    CodeWin32 = 16,
};

QString serviceCodeText(int code);

// Windows exit code that carries a service-specific code.
inline constexpr quint32 kServiceSpecificError = 1066;

} // namespace mirel::tunnel
