#pragma once
// The system tray: its icon follows the connection state (grey while none is
// connected), its menu starts and stops acceleration, shows the window, opens
// the support mail link, logs out or in and quits. Builds never overlap:
// each waits until every build called before it has finished.

#include "models/userinfo_model.h"
#include "service/seam.h"

#include <QString>
#include <QUrl>
#include <QCoroTask>

#include <functional>

namespace mirel {
class Navigator;
class TrayFacility;
}

namespace mirel::tray {

inline const QString greyIcon = QStringLiteral("assets/img/tray_hui.ico");
inline const QString colourIcon = QStringLiteral("assets/img/tray_icon.ico");

// Menu positions (separators count).
inline constexpr int startStopEntry = 0;
inline constexpr int logInOutEntry = 7;

// Rebuilds icon, menu and event handler for a connection state (0 not
// connected, 1 connected); the stored record and route text are reloaded,
// and the best line chosen again, only when both arguments are 0.
QCoro::Task<void> initSystemTray(int connectState = 0, int skipReload = 0);

// The record reload: the stored record, then the best line for its group
// and country. Throws what the line choice throws.
QCoro::Task<void> getUserModelInfo();
// The route reload: a stored non-empty "routeinfo" text.
void getRouteInfo();

enum class LogOutFrom {
    settingsMenu, // the settings menu's confirmation
    tray,         // the tray's own entry: also relabels it before the rebuild
};
// The log-out sequence: "/home" at once; 50 ms later the token and user
// record go, the tunnel is stopped, "注销成功" is shown, the tray turns grey
// and the router goes to "/login". Returns at once.
void logOut(LogOutFrom from = LogOutFrom::settingsMenu);

// ---- module state, as the menu reads it ----
int trayConnectState();
bool trayLoginState();
QString trayRouteInfo();
const UserInfoModel &userInfo();

// ---- seams for tests ----
struct Environment {
    TrayFacility *facility = nullptr;                  // nullptr: TrayFacility::current()
    Navigator *router = nullptr;                       // nullptr: the application's router
    std::function<void(const QString &)> notify;       // empty: desktop notifications
    std::function<bool(const QUrl &)> openUrl;         // empty: the system's default handler
};
Seam<Environment> &environmentSeam();
// What the builds keep between them: the process's own unless a test has put
// one in (a fresh one is the state before the first build).
struct State {
    int connectState = 0;
    bool loginState = false;
    QString routeInfo = QStringLiteral("0.0.0.0/0");
    UserInfoModel userInfo;
};
Seam<State *> &stateSeam();

} // namespace mirel::tray
