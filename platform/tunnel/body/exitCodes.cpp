/*
 * Turns tunnel failures into text and exit codes. serviceErrorText looks a code up in a table laid
 * out in the order of ServiceCode. exitFor decides which of the two exit-code fields carries the
 * failure. errorLine puts the Windows text or the service text in front of the error's own text.
 */
#include "body/exitCodes.h"

#include "scmTypes.h"

#include <iterator>

namespace mirel::tunnel {

QString serviceErrorText(quint32 code)
{
    static const char *const texts[] = {
        "No error",
        "Unable to open log file",
        "Unable to load configuration from path",
        "Unable to create network adapter",
        "Unable to resolve one or more DNS hostname endpoints",
        "Unable to enable firewall rules",
        "Unable to set device configuration",
        "Unable to bring up adapter",
        "Unable to bind sockets to default route",
        "Unable to monitor default route MTU for changes",
        "Unable to configure adapter network settings",
        "Unable to determine path of running executable",
        "Unable to track existing tunnels",
        "Unable to enumerate current sessions",
        "Unable to drop privileges",
        "An error occurred while running a configuration script command",
        "An internal Windows error has occurred",
    };
    // The table needs one entry for each code from CodeNone to CodeWin32, so adding a code without
    // its text fails to compile.
    static_assert(std::size(texts) == CodeWin32 + 1);
    // A code past the end of the table, e.g. 17, gives the unknown-error text.
    if (code < std::size(texts))
        return QString::fromLatin1(texts[code]);
    return QStringLiteral("An unknown error has occurred");
}

RunExit exitFor(const std::optional<RunError> &error)
{
    if (!error)
        return {};
    // A Windows error takes precedence: {code 3, win32 5} exits with {5, 0}; with win32 0, code 3
    // gives {1066, 3}.
    if (error->win32)
        return {error->win32, 0};
    return {scm::err::ServiceSpecificError, quint32(error->code)};
}

QString errorLine(const RunError &error)
{
    const QString what = error.win32 ? scm::errorText(error.win32) : serviceErrorText(quint32(error.code));
    return QStringLiteral("%1: %2").arg(what, error.text);
}

} // namespace mirel::tunnel
