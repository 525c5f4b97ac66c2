#pragma once
// The service's own error codes, their texts as the ring log shows them, and
// the one rule that turns an error into the service's exit codes.

#include <QString>

#include <optional>

namespace mirel::tunnel {

// Codes of a failed step, reported as the service-specific exit code.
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

// The code's text; "An unknown error has occurred" for a code not listed.
QString serviceErrorText(quint32 code);

// A failure: a service code, or a Windows error (win32 != 0).
struct RunError {
    int code = CodeNone;
    quint32 win32 = 0;
    QString text;
};

struct RunExit {
    quint32 win32ExitCode = 0;
    quint32 serviceSpecificExitCode = 0;
};

// A Windows error is the Windows exit code; a step's code is the
// service-specific one with 1066; no error gives 0.
RunExit exitFor(const std::optional<RunError> &error);

// The error's ring-log line: its code's text, ": ", its own text.
QString errorLine(const RunError &error);

} // namespace mirel::tunnel
