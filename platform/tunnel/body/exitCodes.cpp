#include "exitCodes.h"

namespace mirel::tunnel {

QString serviceCodeText(int code)
{
    switch (code) {
    case 0: return QStringLiteral("No error");
    case 1: return QStringLiteral("Unable to open log file");
    case 2: return QStringLiteral("Unable to load configuration from path");
    case 3: return QStringLiteral("Unable to create network adapter");
    case 4: return QStringLiteral("Unable to resolve one or more DNS hostname endpoints");
    case 5: return QStringLiteral("Unable to enable firewall rules");
    case 6: return QStringLiteral("Unable to set device configuration");
    case 7: return QStringLiteral("Unable to bring up adapter");
    case 8: return QStringLiteral("Unable to bind sockets to default route");
    case 9: return QStringLiteral("Unable to monitor default route MTU for changes");
    case 10: return QStringLiteral("Unable to configure adapter network settings");
    case 11: return QStringLiteral("Unable to determine path of running executable");
    case 12: return QStringLiteral("Unable to track existing tunnels");
    case 13: return QStringLiteral("Unable to enumerate current sessions");
    case 14: return QStringLiteral("Unable to drop privileges");
    case 15: return QStringLiteral("An error occurred while running a configuration script command");
    case 16: return QStringLiteral("An internal Windows error has occurred");
    default: return QStringLiteral("An unknown error has occurred");
    }
}

} // namespace mirel::tunnel
