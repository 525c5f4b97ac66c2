/*
 * Keeps the tray icon and its menu in step with the connection and login state held in a
 * process-wide State. initSystemTray rebuilds the tray one build at a time through a TurnQueue,
 * reloading the user and the route when disconnected. It then sets the icon and a menu that starts
 * or stops the tunnel, shows the window, opens contact, logs in or out, or quits. Tests replace
 * the state, the facility, the navigator, notifications and URL opening through the seams.
 */
#include "service/tray.h"

#include "pages/home/homeService.h"
#include "pages/setting/settingService.h"
#include "router/router.h"
#include "service/clientLogging.h"
#include "service/clock.h"
#include "service/notifications.h"
#include "service/storage.h"
#include "service/storageKeys.h"
#include "service/trayFacility.h"
#include "service/userInfoServer.h"
#include "service/windowManager.h"
#include "turnQueue.h"

#include <QDebug>
#include <QDesktopServices>
#include <QPointer>

namespace mirel::tray {

namespace {

constexpr std::chrono::milliseconds kLogOutDelay{50};

State &state()
{
    return inForceOr(stateSeam(), [] { return new State; });
}

channels::TurnQueue &builds()
{
    // Never deleted, so the queue is not destroyed at static teardown while a build may still be
    // waiting on it.
    static channels::TurnQueue *q = new channels::TurnQueue; // lives as long as the process
    return *q;
}

const Environment &env()
{
    return environmentSeam().get();
}

TrayFacility &facility()
{
    // The fallback is chosen on each call, so an environment set later still takes effect.
    return env().facility ? *env().facility : TrayFacility::current();
}

Navigator &navigator()
{
    return env().router ? *env().router : static_cast<Navigator &>(router());
}

void notify(const QString &text)
{
    if (env().notify)
        env().notify(text);
    else
        Notifications::show(text);
}

// The menu's labels are fixed Chinese in every language: only the texts of
// the translation files follow a locale switch.
QString label(const char *text)
{
    return QString::fromUtf8(text);
}

QString startStopLabel(int connectState)
{
    // Any state but disconnected offers the stop label.
    return label(connectionState(connectState) != ConnectionState::disconnected ? "停止加速" : "开始加速");
}

QString logInOutLabel(bool loggedIn)
{
    return label(loggedIn ? "注销" : "登录");
}

// Entry 0.
QCoro::Task<void> startStop()
{
    const UserInfoModel user = state().userInfo;
    // An unknown result ends with nothing changed; only an explicit false shows the expiry notice.
    const std::optional<bool> valid = co_await homeService::membershipValid(user, lcTray);
    if (!valid)
        co_return;
    if (!*valid) {
        notify(QStringLiteral("您的账号已过期，请续费后使用"));
        co_return;
    }
    // trayConnect returns the next state code. It is stored and used to relabel entry 0 in place,
    // without rebuilding the menu.
    const int next = homeService::trayConnect(state().connectState, user, state().routeInfo, navigator(),
                                              [](const QString &text) { notify(text); });
    state().connectState = next;
    facility().setItemLabel(startStopEntry, startStopLabel(next));
}

QCoro::Task<void> contactUs()
{
    const QUrl &uri = settingService::emailLaunchUri();
    if (env().openUrl)
        env().openUrl(uri);
    else
        QDesktopServices::openUrl(uri);
    co_return;
}

QList<TrayMenuItem> buildMenu()
{
    // Labels and enabled flags are read now, while the actions read state() again when clicked.
    // Start and stop is enabled only when logged in.
    const State &s = state();
    return {
        TrayMenuItem::item(startStopLabel(s.connectState), s.loginState, [] { startStop(); }),
        TrayMenuItem::line(),
        TrayMenuItem::item(label("打开"), true, [] { facility().showWindow(); }),
        TrayMenuItem::line(),
        // Starting with the desktop session is not offered yet.
        TrayMenuItem::item(label("开机启动"), true, {}),
        TrayMenuItem::item(label("联系我们"), true, [] { contactUs(); }),
        TrayMenuItem::line(),
        TrayMenuItem::item(logInOutLabel(s.loginState), true,
                           [] {
                               // When logged out, this entry opens the context menu rather than a
                               // login page.
                               if (state().loginState)
                                   logOut(LogOutFrom::tray);
                               else
                                   facility().popUpContextMenu();
                           }),
        TrayMenuItem::line(),
        // Ends the program; a running tunnel keeps running.
        TrayMenuItem::item(label("退出 Mirel"), true, [] { WindowManager::instance().destroy(); }),
    };
}

void onTrayEvent(const QString &event)
{
    if (event == QLatin1String("click"))
        facility().showWindow();
    else if (event == QLatin1String("right-click"))
        facility().popUpContextMenu();
}

} // namespace

QCoro::Task<void> getUserModelInfo()
{
    const QJsonObject map = UserInfoServer::getUserInfo();
    // With no stored user, the state keeps its previous user and no server line is fetched.
    if (map.isEmpty())
        co_return;
    const UserInfoModel user = UserInfoModel::fromJson(map);
    state().userInfo = user;
    // The server line is fetched only when both the group id and the country are present.
    if (user.userGroupId && user.country)
        co_await homeService::getServerline(*user.userGroupId, *user.country);
}

void getRouteInfo()
{
    const auto route = Storage::getData(storageKeys::routeinfo);
    // An empty or non-string route leaves the previous routeInfo in place.
    if (route && route->isString() && !route->toString().isEmpty())
        state().routeInfo = route->toString();
}

QCoro::Task<void> initSystemTray(int connectState, int skipReload)
{
    // Each build waits for its turn on the shared queue before it touches the state or the
    // facility.
    channels::TurnQueue::Turn turn(builds());
    co_await turn.wait();

    state().connectState = connectState;
    // A nonzero skipReload, as logOut passes, keeps the cached user and route. A tray that is not
    // disconnected never reloads them.
    if (connectionState(connectState) == ConnectionState::disconnected && skipReload == 0) {
        try {
            co_await getUserModelInfo();
        } catch (const std::exception &e) {
            // The tray keeps the previous build; the next build runs as usual.
            qCInfo(lcTray).noquote() << "the reload failed:" << e.what();
            co_return;
        }
        getRouteInfo();
    }
    // The login state is refreshed on every build, whether or not it reloaded.
    state().loginState = UserInfoServer::getUserLoginState();

    TrayFacility &f = facility();
    co_await f.initTray(greyIcon);
    // The colour icon is used only for the connected state; every other state stays grey.
    f.setIcon(connectionState(connectState) == ConnectionState::connected ? colourIcon : greyIcon);
    co_await f.setContextMenu(buildMenu());
    f.setEventHandler(onTrayEvent);
}

void logOut(LogOutFrom from)
{
    navigator().go(QStringLiteral("/home"));
    // The clean-up runs kLogOutDelay (50 ms) after the move to the home page.
    Clock::after(kLogOutDelay, [from] {
        Storage::removeData(storageKeys::tokeninfo);
        Storage::removeData(storageKeys::userinfo);
        homeService::winDisconnect();
        notify(QStringLiteral("注销成功"));
        // Only a log-out started from the tray relabels the entry and rereads the login state
        // here.
        if (from == LogOutFrom::tray) {
            state().loginState = UserInfoServer::getUserLoginState();
            facility().setItemLabel(logInOutEntry, logInOutLabel(false));
        }
        // Disconnected with skipReload 1 rebuilds the tray without reloading the user that was
        // just removed.
        initSystemTray(stateCode(ConnectionState::disconnected), 1);
        navigator().go(QStringLiteral("/login"));
    });
}

int trayConnectState()
{
    return state().connectState;
}

bool trayLoginState()
{
    return state().loginState;
}

QString trayRouteInfo()
{
    return state().routeInfo;
}

const UserInfoModel &userInfo()
{
    return state().userInfo;
}

Seam<Environment> &environmentSeam()
{
    static Seam<Environment> s;
    return s;
}

Seam<State *> &stateSeam()
{
    static Seam<State *> s(nullptr);
    return s;
}

} // namespace mirel::tray
