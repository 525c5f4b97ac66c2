// The settings menu's log-out through the tray's sequence, and the tray's
// labels staying fixed Chinese across a language choice.
#include "fakeClock.h"
#include "homeFixtures.h"

#include "appWindow.h"
#include "pages/home/homeService.h"
#include "pages/setting/settingService.h"
#include "router/router.h"
#include "service/localization.h"
#include "service/storage.h"
#include "service/tray.h"
#include "widgets/dialogHost.h"
#include "widgets/setMenu.h"
#include "widgets/showDialog.h"

#include "coroTest.h"
#include "fakeApi.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

using namespace mirel;
using namespace std::chrono_literals;

namespace {

// A user record with a name and a far-off stop time. A record with a user name counts as logged in
// for the tray.
QJsonObject userRecord()
{
    return QJsonObject{{"id", "1"}, {"username", "alice"}, {"country", "中国"}, {"user_group_id", "7"},
                       {"stop_time", "2099-01-01 00:00:00"}};
}

// The fixture records tray calls in rec and notifications in notes, and passes no navigation
// recorder.
class MenuTrayTest : public test::HomeFixture {
protected:
    void SetUp() override
    {
        setUpHome({&rec, nullptr, [this](const QString &t) { notes << t; }, {}});
        // Each test starts in the zh_CN locale with no stored version info. TearDown restores
        // zh_CN because the language test switches it.
        test::runTask(Localization::instance().setLocale("zh_CN"));
        Storage::removeData("versioninfo");
    }
    void TearDown() override
    {
        // Waits until any connect or disconnect flow started by the test has finished, so none
        // runs into the next test.
        ASSERT_TRUE(test::waitUntil([] { return !homeService::flowsPending(); }));
        test::runTask(Localization::instance().setLocale("zh_CN"));
    }
    // Runs one tray build to completion, passing connectState and skipReload straight to
    // initSystemTray.
    void build(int connectState, int skipReload) { test::runTask(tray::initSystemTray(connectState, skipReload)); }
    // Keeps only the recorded calls beginning with "label ", which are relabels of single entries.
    QStringList labelCalls() const { return rec.calls.filter(QRegularExpression("^label ")); }
};

} // namespace

TEST_F(MenuTrayTest, LogOutFromTheMenuWhileTheShopIsShown)
{
    // A token and a user record are stored before building, so the window opens logged in. The
    // test then moves to "/cart" and keeps a guarded pointer to the shell to see it destroyed
    // later.
    Storage::setData("tokeninfo", QJsonObject{{"token", "t"}, {"expire_time", "2099-01-01 00:00:00"}});
    Storage::setData("userinfo", userRecord());
    AppWindow window;
    window.resize(900, 600);
    MyApp::build(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    router().go("/cart");
    ASSERT_EQ(router().location(), "/cart");
    QPointer<QWidget> shell = router().view()->screen();

    auto *menu = window.findChild<SetMenu *>("setMenu");
    ASSERT_NE(menu, nullptr);
    menu->openMenu();
    // Clicking the log-out item's "entry" label opens a confirmation dialog inside the shell.
    QTest::mouseClick(menu->menu()->findChild<QWidget *>("logoutItem")->findChild<QLabel *>("entry"), Qt::LeftButton);
    auto *confirm = shell->findChild<ShowDialog *>();
    ASSERT_NE(confirm, nullptr);
    QPointer<ModalOverlay> dialog = ModalOverlay::enclosing(confirm);

    // The fake clock is made before the confirm click, so the log-out's 50 ms delay runs on it.
    // The calls are cleared so that only the log-out's tray calls are recorded.
    test::FakeClock clock;
    rec.calls.clear();
    QTest::mouseClick(confirm->confirmButton(), Qt::LeftButton);
    // At once: the shell shows "/home"; the dialog stays over it.
    EXPECT_EQ(router().location(), "/home");
    EXPECT_EQ(router().view()->screen(), shell.data());
    EXPECT_TRUE(dialog && dialog->isVisible());
    // At 49 ms nothing has been cleared and no note has been shown. At the 50 ms mark, the token
    // and record go, the note appears and the route becomes "/login".
    clock.advance(49ms);
    EXPECT_TRUE(Storage::getData("userinfo"));
    EXPECT_TRUE(notes.isEmpty());
    EXPECT_TRUE(dialog && dialog->isVisible());

    clock.advance(1ms);
    EXPECT_FALSE(Storage::getData("tokeninfo"));
    EXPECT_FALSE(Storage::getData("userinfo"));
    EXPECT_EQ(notes, QStringList{"注销成功"});
    EXPECT_EQ(router().location(), "/login");
    // Deferred deletions are flushed, so the destroyed shell and dialog read as null through their
    // QPointers.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(shell.isNull()) << "the log-in screen replaced the shell";
    EXPECT_TRUE(dialog.isNull()) << "the dialog left with the shell";
    // The tray turns grey, its first entry disabled; the menu's run does not
    // relabel the log-in entry before the rebuild.
    ASSERT_TRUE(test::waitUntil([&] { return rec.calls.contains("icon " + tray::greyIcon); }));
    ASSERT_TRUE(test::waitUntil([&] { return rec.calls.contains("handler"); }));
    EXPECT_TRUE(labelCalls().isEmpty());
    EXPECT_EQ(rec.menu().labels()[7], "登录");
    EXPECT_FALSE(rec.menu().enabled()[0]);
}

TEST_F(MenuTrayTest, TrayLabelsStayChineseWhenTheLanguageChanges)
{
    // The labels for a logged-in user while connected.
    const QStringList connected{"停止加速", "-", "打开", "-", "开机启动", "联系我们", "-", "注销", "-", "退出 Mirel"};
    Storage::setData("userinfo", userRecord());
    build(1, 1);
    EXPECT_EQ(rec.menu().labels(), connected);
    rec.calls.clear();

    // Only the translation files' texts follow the locale; the menu is left alone.
    settingService::chooseLanguage(2);
    test::spin(10ms);
    ASSERT_EQ(trKey("settings"), "Settings");
    EXPECT_EQ(rec.calls.filter("label").size(), 0);
    EXPECT_EQ(rec.menu().labels(), connected);

    // A build made while English runs is Chinese as well.
    Storage::removeData("userinfo");
    // With the record removed, a non-reloading build in state 0 gives the logged-out layout, still
    // in Chinese.
    build(0, 1);
    EXPECT_EQ(rec.menu().labels()[0], "开始加速");
    EXPECT_EQ(rec.menu().labels()[7], "登录");
    // Another language choice before the end; TearDown sets zh_CN in any case.
    settingService::chooseLanguage(1);
    test::spin(10ms);
}
