// Closing the window: the program ends before the first shell page, and the
// window hides after it, with one close handler however often the tabs are visited.
#include "appWindow.h"
#include "router/router.h"
#include "service/storage.h"
#include "service/trayFacility.h"
#include "service/win_manager_listener.h"
#include "service/windowManager.h"
#include "widgets/win_button.h"

#include "coroTest.h"
#include "override.h"

#include <QJsonObject>
#include <QTest>
#include <gtest/gtest.h>

using namespace mirel;
using namespace std::chrono_literals;

namespace {

class CountHides : public QObject {
public:
    int hides = 0;
    // Counts each Hide event reaching the window. It returns false so the event still goes on to
    // the window.
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Hide)
            ++hides;
        return false;
    }
};

// A desktop with or without a tray host.
class StubTray : public TrayFacility {
public:
    // Switches isAvailable between a desktop with a tray host and one without. The other members
    // do nothing.
    bool available = true;
    bool isAvailable() const override { return available; }
    QCoro::Task<void> initTray(QString) override { co_return; }
    QCoro::Task<void> setIcon(QString) override { co_return; }
    QCoro::Task<void> setContextMenu(QList<TrayMenuItem>) override { co_return; }
    QCoro::Task<void> setItemLabel(int, QString) override { co_return; }
    void popUpContextMenu() override {}
    void setEventHandler(std::function<void(const QString &)>) override {}
    void showWindow() override {}
};

class WindowClose : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With no userinfo record the app routes start at /login.
        Storage::removeData("userinfo"); // logged out unless a test stores a record
        // Quitting is counted instead of ending the test process.
        WindowManager::instance().setQuitAction([this] { ++quits; });
        window = new AppWindow;
        WindowManager::instance().attach(window);
        window->resize(900, 600);
        window->installEventFilter(&hideCounter);
    }
    void TearDown() override
    {
        delete window;
        Storage::removeData("userinfo");
    }
    void showRoute(Router &r)
    {
        window->setContent(r.view());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        // Hides are counted from here on, so only those caused by closing count.
        hideCounter.hides = 0;
    }
    // The caption's close button, as a user presses it.
    void pressClose()
    {
        auto *buttons = window->findChild<WinButton *>();
        ASSERT_NE(buttons, nullptr);
        QTest::mouseClick(buttons->closeButton(), Qt::LeftButton);
    }

    StubTray tray;
    // Each override is declared after the object it points to, so it is destroyed first and never
    // points at a destroyed stub.
    test::Override trayInForce{TrayFacility::seam(), &tray};
    // A fresh one, without the close handler.
    WindowManager manager;
    test::Override managerInForce{WindowManager::seam(), &manager};
    AppWindow *window = nullptr;
    CountHides hideCounter;
    int quits = 0;
};

} // namespace

TEST_F(WindowClose, BeforeTheFirstShellPageCloseEndsTheProgram)
{
    Router r(Router::appRoutes());
    showRoute(r);
    ASSERT_EQ(r.location(), "/login");
    pressClose();
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(window->isVisible());
    // A close before any shell page ends the program and leaves no close handler registered.
    EXPECT_FALSE(WinManagerListener::closeHandlerRegistered());
}

TEST_F(WindowClose, AfterTheFirstShellPageCloseHidesTheWindowAlsoOnLogin)
{
    Storage::setData("userinfo", QJsonObject{{"username", "alice"}});
    Router r(Router::appRoutes());
    showRoute(r);
    ASSERT_EQ(r.location(), "/home");
    // The window only hides instead of quitting once preventClose is set, which can happen after
    // the route is shown, hence the wait.
    ASSERT_TRUE(test::waitUntil([] { return WindowManager::instance().preventClose(); }));
    pressClose();
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(hideCounter.hides, 1);

    // After a log-out the log-in screen hides too.
    Storage::removeData("userinfo");
    r.go("/login");
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    pressClose();
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowClose, ManyVisitsKeepOneCloseHandler)
{
    Storage::setData("userinfo", QJsonObject{{"username", "alice"}});
    Router r(Router::appRoutes());
    showRoute(r);
    // Fifteen tab changes must still leave exactly one close listener.
    for (int round = 0; round < 5; ++round) {
        for (const char *tab : {"cart", "user", "home"}) {
            r.goNamed(tab);
            test::spin(5ms);
        }
    }
    // With userinfo stored, /login sends the user back home, so the shell stays in force.
    r.go("/login"); // redirected back home: still logged in
    EXPECT_EQ(WindowManager::instance().closeListenerCount(), 1);
    ASSERT_TRUE(test::waitUntil([] { return WindowManager::instance().preventClose(); }));
    hideCounter.hides = 0;
    // Closing through the window itself rather than the caption button must still hide it once
    // without quitting.
    window->close(); // a close from the system
    EXPECT_EQ(hideCounter.hides, 1);
    EXPECT_EQ(quits, 0);
}

TEST_F(WindowClose, WithoutATrayHostCloseMinimisesInstead)
{
    tray.available = false;
    Storage::setData("userinfo", QJsonObject{{"username", "alice"}});
    Router r(Router::appRoutes());
    showRoute(r);
    ASSERT_TRUE(test::waitUntil([] { return WindowManager::instance().preventClose(); }));
    pressClose();
    EXPECT_EQ(quits, 0);
    // With no tray host the window is minimised instead of hidden.
    EXPECT_TRUE(window->isMinimized());
    EXPECT_TRUE(window->isVisible()) << "a hidden window could not be brought back";
}
