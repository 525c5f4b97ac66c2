// Pictures of the first screens, taken from the display when asked for
// (MIREL_SCREENS_DIR set, run under Xvfb with QT_QPA_PLATFORM=xcb).
#include "appWindow.h"
#include "programSteps.h"
#include "router/router.h"
#include "service/storage.h"

#include "coroTest.h"
#include "fakeApi.h"

#include <QDir>
#include <QGuiApplication>
#include <QJsonObject>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

using namespace mirel;
using namespace std::chrono_literals;

namespace {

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
    static inline int argc_ = 0;
};

void takeScreen(const QString &name, const std::optional<QJsonObject> &user, const QString &expectedLocation)
{
    const QString dir = qEnvironmentVariable("MIREL_SCREENS_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "MIREL_SCREENS_DIR not set";
    test::FakeApi api;
    api.installSettings();
    api.route("POST", "/api/user/userinfo",
              user ? test::FakeApi::envelope(0, "ok", *user) : test::FakeApi::envelope(-1, "no token"));
    api.route("POST", "/api/app/downurl", test::FakeApi::envelope(0, "ok", QJsonObject{{"win_version", "1.0.0+2+x"}}));
    if (user) {
        Storage::setData("tokeninfo", QJsonObject{{"token", "t"}, {"expire_time", "2099-01-01 00:00:00"}});
        Storage::setData("userinfo", *user);
    }
    ScreenSteps steps;
    runMain(&steps, {});
    ASSERT_EQ(router().location(), expectedLocation);
    AppWindow *w = steps.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    test::spin(800ms); // past the fade
    QDir().mkpath(dir);
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0).copy(w->frameGeometry());
    ASSERT_TRUE(shot.save(dir + "/" + name + ".png"));
}

} // namespace

TEST(Screens, LoginRoute)
{
    takeScreen("login", std::nullopt, "/login");
}

TEST(Screens, Shell)
{
    takeScreen("shell", QJsonObject{{"id", "1"}, {"username", "alice"}, {"nickname", "alice"}}, "/home");
}
