// Pictures of the first screens, taken from the display when asked for
// (MIREL_SCREENS_DIR set, run under Xvfb with QT_QPA_PLATFORM=xcb).
#include "service/appVersion.h"
#include "startup.h"
#include "widgets/theme.h"

#include "coroTest.h"
#include "screenShots.h"
#include "fakeApi.h"
#include "programRun.h"

#include <QDir>
#include <QJsonObject>
#include <QTest>
#include <gtest/gtest.h>

using namespace mirel;
using namespace std::chrono_literals;

namespace {

// Takes the picture of the first screen for this stored record; gives it
// null when pictures are not asked for.
QImage takeScreen(const QString &name, const std::optional<QJsonObject> &user, const QString &expectedLocation)
{
    const QString dir = qEnvironmentVariable("MIREL_SCREENS_DIR");
    if (dir.isEmpty())
        return {};
    test::FakeApi api;
    api.installSettings();
    api.route("POST", "/api/user/userinfo",
              user ? test::FakeApi::envelope(0, "ok", *user) : test::FakeApi::envelope(-1, "no token"));
    // The running version online: no update prompt over the first screen.
    const QString running = appVersion::getAppVersionInfo().value("version");
    api.route("POST", "/api/app/downurl", test::FakeApi::envelope(0, "ok", QJsonObject{{"win_version", running + "+2+x"}}));
    if (user) {
        Storage::setData("tokeninfo", QJsonObject{{"token", "t"}, {"expire_time", "2099-01-01 00:00:00"}});
        Storage::setData("userinfo", *user);
    }
    test::InProcessSteps steps;
    WindowManager::instance().setQuitAction([] {});
    runMain(&steps, {});
    EXPECT_TRUE(steps.failure.isEmpty()) << steps.failure.toStdString();
    EXPECT_EQ(router().location(), expectedLocation);
    AppWindow *w = steps.window();
    if (!w || !QTest::qWaitForWindowExposed(w)) {
        ADD_FAILURE() << "no window shown";
        return {};
    }
    test::spin(800ms); // past the fade
    QDir().mkpath(dir);
    const QPixmap shot = test::save(dir, name, w);
    EXPECT_EQ(shot.deviceIndependentSize().toSize(), QSize(900, 600));
    return shot.toImage();
}

// Whether the column x of the picture is the tab bar's colour where nothing
// is drawn on the bar (its middle, between the tabs and the menu, at both
// sides of the centred tabs).
bool barColourAt(const QImage &shot, int x)
{
    for (int y : {300, 400, 450})
        if (shot.pixelColor(x, y) != theme::barBackground)
            return false;
    return true;
}

} // namespace

using Screens = test::ProgramStart;

TEST_F(Screens, LoginRouteHasNoTabBar)
{
    const QImage shot = takeScreen("login", std::nullopt, "/login");
    if (shot.isNull())
        GTEST_SKIP() << "MIREL_SCREENS_DIR not set";
    for (int x : {2, 50, 97})
        EXPECT_FALSE(barColourAt(shot, x)) << x;
}

TEST_F(Screens, ShellHasTheTabBar100Wide)
{
    const QImage shot = takeScreen("shell", QJsonObject{{"id", "1"}, {"username", "alice"}, {"nickname", "alice"}}, "/home");
    if (shot.isNull())
        GTEST_SKIP() << "MIREL_SCREENS_DIR not set";
    for (int x : {2, 97, 99})
        EXPECT_TRUE(barColourAt(shot, x)) << x;
    for (int x : {100, 103})
        EXPECT_FALSE(barColourAt(shot, x)) << x << ": the page begins at 100";
}
