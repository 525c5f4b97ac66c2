// Pictures of the home screen in each connection state, of the open tray
// menu and of the log-in screen after a log-out, taken from the display when
// asked for (MIREL_SCREENS_DIR set; run by scripts/screens-home under Xvfb
// with a tray host and a notification daemon).
#include "appWindow.h"
#include "pages/home/homePage.h"
#include "pages/home/homeService.h"
#include "programSteps.h"
#include "router/router.h"
#include "service/storage.h"
#include "service/tray.h"
#include "service/trayFacility.h"
#include "widgets/circleSpeed.h"

#include "eventChannel.h"
#include "methodChannel.h"

#include "coroTest.h"
#include "fakeApi.h"
#include "override.h"
#include "screenShots.h"

#include <QCursor>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>

using namespace mirel;
using namespace std::chrono_literals;

namespace {

// ScreenSteps lets runMain run the program's startup without a real toolkit setup or event loop.
// Instead of entering a loop, it runs the startup sequence through test::runTask with a 20-second
// limit and returns 0 once that task is done.
class ScreenSteps : public ProgramSteps {
public:
    ScreenSteps() : ProgramSteps(argc_, nullptr) {}
    void initToolkit() override {}
    int runEventLoop(QCoro::Task<void> sequence) override
    {
        test::runTask(std::move(sequence), 20s);
        return 0;
    }

private:
    // A static zero argument count, paired with the null argv passed to ProgramSteps.
    static inline int argc_ = 0;
};

// Replaces the ping seam so every line answers at once with 3.0, whatever address it is given.
QCoro::Task<std::optional<double>> quickPing(QString)
{
    co_return 3.0;
}

// What the notification daemon printed (dunst -print) so far.
QString shownNotifications()
{
    // MIREL_NOTIFY_LOG names the file the daemon prints to. A missing or unreadable file gives an
    // empty string, so callers polling for a text simply keep waiting.
    QFile log(qEnvironmentVariable("MIREL_NOTIFY_LOG"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

} // namespace

TEST(HomeScreens, ConnectionStatesTrayMenuAndLogOut)
{
    const QString dir = qEnvironmentVariable("MIREL_SCREENS_DIR");
    // Pictures are only taken when a directory is given, so without it the test is skipped rather
    // than failed.
    if (dir.isEmpty())
        GTEST_SKIP() << "MIREL_SCREENS_DIR not set";
    QDir().mkpath(dir);
    // The tray host and the notification log are both hard requirements: without them the
    // tray-menu and log-out pictures could not be taken.
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "no tray host on this display";
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("MIREL_NOTIFY_LOG")) << "where the notification daemon prints";

    // The fake API serves this record, and it is also put in Storage, so the program starts logged
    // in; the assertion below expects "/home" as the first route.
    const QJsonObject user{{"id", "1"},         {"username", "alice"},      {"nickname", "alice"},
                           {"moblie", "13800000000"}, {"country", "中国"}, {"user_group_id", "1"},
                           {"stop_time", "2099-12-31 23:59:59"}};
    test::FakeApi api;
    api.installSettings();
    api.route("POST", "/api/user/userinfo", test::FakeApi::envelope(0, "ok", user));
    api.route("POST", "/api/app/downurl", test::FakeApi::envelope(0, "ok", QJsonObject{{"win_version", "1.0.0+2+x"}}));
    api.route("POST", "/api/user/line/group/list",
              test::FakeApi::envelope(0, "ok", QJsonArray{QJsonObject{{"line_ip", "127.0.0.9"}, {"port", 9}}}));
    test::Override ping(homeService::pingSeam(), quickPing);
    Storage::setData("userinfo", user);

    // The native half stands in: it answers the stage query and sends the stages.
    auto &native = channels::Messenger::instance().native();
    // The native side is played here. The method handler answers "stage" with "disconnected" and
    // every other method with an empty value. The stream handler keeps the sink when the program
    // listens, so the test can push stages later.
    channels::MethodChannel methods("wg_win_plugin", native);
    channels::EventChannel events("wg_win_plugin.status", native);
    std::optional<channels::EventSink> sink;
    methods.setMethodCallHandler([](const channels::MethodCall &call, channels::MethodResult result) {
        result.success(call.method == "stage" ? QVariant("disconnected") : QVariant());
    });
    // The sink is captured by reference into the outer optional. It stays empty until the program
    // starts listening, which the test waits for before pushing any stage.
    events.setStreamHandler({[&](const QVariant &, channels::EventSink s) -> std::optional<channels::ChannelError> {
                                 sink = s;
                                 return std::nullopt;
                             },
                             [&](const QVariant &) -> std::optional<channels::ChannelError> { return std::nullopt; }});

    ScreenSteps steps;
    // Because ScreenSteps replaces the event loop, runMain returns once the startup task has run,
    // leaving the window open for the test.
    runMain(&steps, {});
    ASSERT_EQ(router().location(), "/home");
    AppWindow *w = steps.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    // Gives the page 800 ms for pending requests and painting before the first picture.
    test::spin(800ms);
    auto *home = w->findChild<HomePage *>();
    ASSERT_NE(home, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return sink.has_value(); }));

    // shoot saves either the window alone or, with wholeScreen, the whole display (a null widget).
    // The tray menu and the notification lie outside the window, so those pictures need the whole
    // display.
    auto shoot = [&](const QString &name, bool wholeScreen = false) { test::save(dir, name, wholeScreen ? nullptr : w); };
    shoot("home-disconnected");

    sink->success(QString("connecting"));
    // Each stage is pushed through the sink, and the test waits for the page to follow.
    // "connecting" is expected to give status 3 with the gauge running.
    ASSERT_TRUE(test::waitUntil([&] { return home->state()->connectionStatus() == 3; }));
    EXPECT_TRUE(home->gauge()->state()->isRunning());
    shoot("home-connecting");

    sink->success(QString("connected"));
    ASSERT_TRUE(test::waitUntil([&] { return home->state()->connectionStatus() == 1; }));
    // After "connected", both the page's status and the tray's state must reach 1 before the
    // picture.
    ASSERT_TRUE(test::waitUntil([] { return tray::trayConnectState() == 1; }));
    shoot("home-connected");

    // The menu as a right-click on the icon opens it.
    auto *icon = qApp->findChild<QSystemTrayIcon *>();
    // If the icon's geometry is not valid, the cursor falls back to a fixed point near the top of
    // the display.
    QRect where = icon ? icon->geometry() : QRect();
    QCursor::setPos(where.isValid() ? where.center() : QPoint(1200, 20));
    TrayFacility::current().popUpContextMenu();
    QMenu *menu = nullptr;
    // The menu is found among top-level widgets by being visible and named "trayMenu"; if several
    // match, the last one wins.
    ASSERT_TRUE(test::waitUntil([&] {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *m = qobject_cast<QMenu *>(top); m && m->isVisible() && m->objectName() == "trayMenu")
                menu = m;
        return menu != nullptr;
    }));
    QStringList labels;
    for (QAction *a : menu->actions())
        labels << (a->isSeparator() ? "-" : a->text());
    // Separators are written as "-". This is the layout for a logged-in user while connected.
    EXPECT_EQ(labels, (QStringList{"停止加速", "-", "打开", "-", "开机启动", "联系我们", "-", "注销", "-", "退出 Mirel"}));
    shoot("tray-menu", true);
    // The menu is hidden so it does not cover the log-in picture.
    menu->hide();

    // Log out as the tray's entry does; the daemon shows the notification.
    tray::logOut(tray::LogOutFrom::tray);
    ASSERT_TRUE(test::waitUntil([] { return router().location() == "/login"; }));
    // Routing to "/login" and the daemon's output both arrive later, so both are polled; the
    // notification gets 5 s. On failure the daemon's whole log is printed.
    ASSERT_TRUE(test::waitUntil([] { return shownNotifications().contains("注销成功"); }, 5s))
        << shownNotifications().toStdString();
    shoot("logged-out", true);

    // Both handlers are cleared so the lambdas capturing this test's locals by reference do not
    // stay registered after it returns.
    methods.setMethodCallHandler({});
    events.setStreamHandler({});
}
