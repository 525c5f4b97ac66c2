// The tray: its menu by log-in and connection state, builds that wait for
// each other, the entries' actions, the log-out sequence and the mail link.
#include "consoleCapture.h"
#include "fakeClock.h"
#include "homeFixtures.h"

#include "pages/home/homeService.h"
#include "pages/setting/settingService.h"
#include "service/appSettings.h"
#include "service/storage.h"
#include "service/tray.h"
#include "service/windowManager.h"

#include "coroTest.h"
#include "override.h"
#include "fakeApi.h"

#include <QJsonObject>
#include <QWidget>
#include <gtest/gtest.h>

using namespace mirel;
using namespace std::chrono_literals;

namespace {

// A logged-in user record whose stop time can be chosen; by default it lies far ahead.
QJsonObject userRecord(const QString &stopTime = "2099-01-01 00:00:00")
{
    return QJsonObject{{"id", "1"}, {"username", "alice"}, {"country", "中国"}, {"user_group_id", "7"},
                       {"stop_time", stopTime}};
}

// The fixture records tray calls (rec), navigation (nav), notifications (notes) and opened links
// (opened), and counts quits. Each test starts with no stored user record or token.
class TrayTest : public test::HomeFixture {
protected:
    void SetUp() override
    {
        setUpHome({&rec, &nav, [this](const QString &t) { notes << t; },
                   [this](const QUrl &u) {
                       opened << u;
                       return true;
                   }});
        Storage::removeData("userinfo");
        Storage::removeData("tokeninfo");
        WindowManager::instance().setQuitAction([this] { ++quits; });
    }
    void TearDown() override { ASSERT_TRUE(test::waitUntil([] { return !homeService::flowsPending(); })); }
    void build(int connectState, int skipReload) { test::runTask(tray::initSystemTray(connectState, skipReload)); }

    QList<QUrl> opened;
    int quits = 0;
    WindowManager manager;
    // Declared after manager, so it is built after it and destroyed before it while the override
    // points at manager.
    test::Override managerInForce{WindowManager::seam(), &manager};
};

} // namespace

// Log-in is judged by the record: no record or an empty user name is logged out, while a record
// without the key counts as logged in. Only state 1 gives the colour icon, and any non-zero state
// gives the stop label.
TEST_F(TrayTest, TheMenuFollowsLogInAndConnectionState)
{
    struct Case {
        const char *name;
        std::optional<QJsonObject> record;
        int connectState;
        QString first;
        bool firstEnabled;
        QString logInOut;
        QString icon;
    };
    QJsonObject emptyName = userRecord();
    emptyName["username"] = "";
    QJsonObject noName = userRecord();
    noName.remove("username");
    const Case cases[] = {
        {"logged out", std::nullopt, 0, "开始加速", false, "登录", tray::greyIcon},
        {"empty user name", emptyName, 0, "开始加速", false, "登录", tray::greyIcon},
        {"no user name counts as logged in", noName, 0, "开始加速", true, "注销", tray::greyIcon},
        {"logged in", userRecord(), 0, "开始加速", true, "注销", tray::greyIcon},
        {"connected", userRecord(), 1, "停止加速", true, "注销", tray::colourIcon},
        {"another state", userRecord(), 3, "停止加速", true, "注销", tray::greyIcon},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Storage::removeData("userinfo");
        if (c.record)
            Storage::setData("userinfo", *c.record);
        rec.calls.clear();
        // skipReload is 1, so no build here pings, which the end of the test checks.
        build(c.connectState, 1);
        EXPECT_EQ(rec.calls, (QStringList{"init " + tray::greyIcon, "icon " + c.icon, "menu", "handler"}));
        EXPECT_EQ(rec.menu().labels(), (QStringList{c.first, "-", "打开", "-", "开机启动", "联系我们", "-",
                                                    c.logInOut, "-", "退出 Mirel"}));
        // One flag per entry that is not a separator: 10 labels minus 4 separators leaves 6.
        EXPECT_EQ(rec.menu().enabled(), (QList<bool>{c.firstEnabled, true, true, true, true, true}));
        EXPECT_EQ(tray::trayConnectState(), c.connectState);
    }
    EXPECT_EQ(pings, 0) << "no build here reloads";
}

TEST_F(TrayTest, OnlyABuildWithBothZeroReloads)
{
    Storage::setData("userinfo", userRecord());
    Storage::setData("routeinfo", QJsonValue("10.0.0.0/8"));
    build(1, 0);
    build(0, 1);
    EXPECT_EQ(pings, 0);
    EXPECT_FALSE(tray::userInfo().username);
    EXPECT_EQ(tray::trayRouteInfo(), "0.0.0.0/0");
    build(0, 0);
    EXPECT_EQ(pings, 1);
    EXPECT_EQ(tray::userInfo().username, "alice");
    EXPECT_EQ(tray::trayRouteInfo(), "10.0.0.0/8");
    EXPECT_EQ(homeService::line().lineAddress, "127.0.0.9");

    // A route that is no text, and a removed record, leave what was loaded.
    Storage::setData("routeinfo", QJsonValue(7));
    Storage::removeData("userinfo");
    build(0, 0);
    EXPECT_EQ(tray::trayRouteInfo(), "10.0.0.0/8");
    EXPECT_EQ(tray::userInfo().username, "alice");
}

TEST_F(TrayTest, BuildsWaitForTheOnesCalledBeforeThem)
{
    // "connected" arrives while the reloading build for "disconnected" still pings.
    pingDelay = 300ms;
    Storage::setData("userinfo", userRecord());
    // Both builds start at once while the first one's ping takes 300 ms. After 100 ms nothing is
    // shown. Running the second build to completion shows both builds' calls, grey first, then
    // coloured.
    auto grey = tray::initSystemTray(0, 0);
    auto coloured = tray::initSystemTray(1, 0);
    test::spin(100ms);
    EXPECT_TRUE(rec.calls.isEmpty()) << "nothing is shown before the first build is done";
    test::runTask(std::move(coloured), 5s);
    EXPECT_EQ(rec.calls, (QStringList{"init " + tray::greyIcon, "icon " + tray::greyIcon, "menu", "handler",
                                      "init " + tray::greyIcon, "icon " + tray::colourIcon, "menu", "handler"}));
    EXPECT_EQ(rec.menus[0].labels().first(), "开始加速");
    EXPECT_EQ(rec.menus[1].labels().first(), "停止加速");
    EXPECT_EQ(tray::trayConnectState(), 1);
}

TEST_F(TrayTest, AFailedLineChoiceEndsThatBuildOnly)
{
    Storage::setData("userinfo", userRecord());
    build(0, 1);
    const int menus = int(rec.menus.size());
    // The line list answer is not a list, so the reloading build ends before init or menu. The
    // next reloading build still makes its menu.
    api.route("POST", "/api/user/line/group/list", test::FakeApi::envelope(0, "ok", QJsonValue("no list")));
    build(0, 0);
    EXPECT_EQ(rec.menus.size(), menus) << "the previous build's menu stays";
    EXPECT_EQ(rec.count("init"), 1);
    build(1, 0);
    EXPECT_EQ(rec.menus.size(), menus + 1);
    EXPECT_EQ(rec.menu().labels().first(), "停止加速");
}

TEST_F(TrayTest, IconEvents)
{
    build(0, 1);
    ASSERT_TRUE(rec.handler);
    rec.calls.clear();
    // Only click and right-click act, giving "show" and "popup"; double and middle clicks are
    // ignored.
    rec.handler("click");
    rec.handler("right-click");
    rec.handler("double-click");
    rec.handler("middle-click");
    EXPECT_EQ(rec.calls, (QStringList{"show", "popup"}));
}

TEST_F(TrayTest, EntriesOpenQuitAndLogIn)
{
    build(0, 1); // logged out
    rec.calls.clear();
    // Entry indices count separators: 2 opens the window, 4 is the start-up entry and 7 is the
    // log-in entry. 9 quits once without calling "stop".
    rec.click(2);
    rec.click(4);
    rec.click(7);
    EXPECT_EQ(rec.calls, (QStringList{"show", "popup"})) << "开机启动 does nothing; 登录 pops the menu up again";
    test::spin(20ms);
    EXPECT_TRUE(nav.paths.isEmpty());

    rec.click(9);
    EXPECT_EQ(quits, 1);
    test::spin(50ms);
    EXPECT_EQ(native.callCount("stop"), 0) << "quitting leaves a tunnel running";
}

TEST_F(TrayTest, StartStopEntry)
{
    struct Case {
        const char *name;
        QJsonObject record;
        int connectState;
        bool lineChosen;
        QStringList notes;
        QString label;        // entry 0 afterwards
        int state;            // trayConnectState afterwards
        bool flow;            // a connect or disconnect flow started
        bool goesHome;        // the road was asked: it shows "/home" first
    };
    QJsonObject noStop = userRecord();
    noStop.remove("stop_time");
    QJsonObject refused = userRecord();
    refused["country"] = "缅甸";
    // Each case uses a fresh tray state through the seam. build(0, 0) loads the record and chooses
    // the line, then build(state, 1) sets the state without reloading. Expired or stop-less
    // records stop before navigation. A missing line or refused region goes "/home" and then shows
    // a note.
    const Case cases[] = {
        {"no stop time", noStop, 0, true, {}, "开始加速", 0, false, false},
        {"expired, not connected", userRecord("2001-01-01 00:00:00"), 0, true, {"您的账号已过期，请续费后使用"}, "开始加速", 0, false, false},
        {"expired, connected", userRecord("2001-01-01 00:00:00"), 1, true, {"您的账号已过期，请续费后使用"}, "停止加速", 1, false, false},
        {"no line yet", userRecord(), 0, false, {"智能选择最优线路中,稍后重试"}, "开始加速", 0, false, true},
        {"refused region", refused, 0, true, {"本产品不支持该地区使用"}, "开始加速", 0, false, true},
        {"start", userRecord(), 0, true, {}, "停止加速", 1, true, true},
        {"stop", userRecord(), 1, true, {}, "开始加速", 0, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tray::State fresh;
        test::Override freshInForce(tray::stateSeam(), &fresh);
        Storage::setData("userinfo", c.record);
        build(0, 0); // loads the record and chooses the line
        build(c.connectState, 1);
        if (!c.lineChosen)
            homeService::line() = Line{};
        notes.clear();
        nav.paths.clear();
        test::ConsoleCapture console;
        rec.click(0);
        if (c.flow) {
            EXPECT_TRUE(test::waitUntil([&] {
                // With no tunnel present, the started flow ends in a failure line on the console:
                // a connect failure when the target state is 1, otherwise a disconnect failure.
                return console.contains(c.state == 1 ? "Win Connect Fail" : "Win Disconnect Fail");
            })) << "the road's flow ran";
        }
        test::spin(30ms);
        EXPECT_EQ(notes, c.notes);
        EXPECT_EQ(rec.menu().labels().first(), c.label);
        EXPECT_EQ(tray::trayConnectState(), c.state);
        EXPECT_EQ(nav.paths, c.goesHome ? QStringList{"/home"} : QStringList{});
        EXPECT_EQ(console.contains("Win Connect Fail") || console.contains("Win Disconnect Fail"), c.flow);
        ASSERT_TRUE(test::waitUntil([] { return !homeService::flowsPending(); }));
    }
}

TEST_F(TrayTest, LogOutRunsItsStepsInOrderAfter50ms)
{
    // Both sources start logged in and connected and go "/home" at once. At 49 ms nothing is
    // cleared. At 50 ms the token and record go, the note shows, the tunnel stop runs and the
    // route becomes "/login". Only the tray's path relabels entry 7 before the rebuild.
    for (tray::LogOutFrom from : {tray::LogOutFrom::tray, tray::LogOutFrom::settingsMenu}) {
        SCOPED_TRACE(from == tray::LogOutFrom::tray ? "tray" : "settings menu");
        test::FakeClock clock;
        Storage::setData("tokeninfo", QJsonObject{{"token", "t"}, {"expire_time", "x"}});
        Storage::setData("userinfo", userRecord());
        build(0, 0);
        build(1, 0);
        ASSERT_TRUE(tray::trayLoginState());
        rec.calls.clear();
        nav.paths.clear();
        notes.clear();

        if (from == tray::LogOutFrom::tray)
            rec.click(7);
        else
            tray::logOut();
        EXPECT_EQ(nav.paths, QStringList{"/home"});
        clock.advance(49ms);
        EXPECT_TRUE(Storage::getData("userinfo"));
        EXPECT_TRUE(Storage::getData("tokeninfo"));
        EXPECT_TRUE(notes.isEmpty());

        test::ConsoleCapture console;
        clock.advance(1ms);
        EXPECT_FALSE(Storage::getData("tokeninfo"));
        EXPECT_FALSE(Storage::getData("userinfo"));
        EXPECT_EQ(notes, QStringList{"注销成功"});
        EXPECT_TRUE(test::waitUntil([&] { return console.contains("Win Disconnect Fail"); }))
            << "the tunnel is stopped (nothing was connected here)";
        EXPECT_EQ(nav.paths, (QStringList{"/home", "/login"}));
        ASSERT_TRUE(test::waitUntil([&] { return rec.count("handler") == 1; }));
        const QStringList relabel = from == tray::LogOutFrom::tray ? QStringList{"label 7 登录"} : QStringList{};
        const QStringList rebuilt{"init " + tray::greyIcon, "icon " + tray::greyIcon, "menu", "handler"};
        EXPECT_EQ(rec.calls, relabel + rebuilt);
        EXPECT_EQ(rec.menu().labels()[7], "登录");
        EXPECT_FALSE(rec.menu().enabled()[0]);
        EXPECT_FALSE(tray::trayLoginState());
        EXPECT_EQ(tray::userInfo().username, "alice") << "kept until the next reload";
        ASSERT_TRUE(test::waitUntil([] { return !homeService::flowsPending(); }));
    }
}

TEST_F(TrayTest, ContactUsOpensTheMailLink)
{
    build(0, 1);
    // Entry 5 opens the mail link exactly once through the fixture's URL opener.
    rec.click(5);
    test::spin(20ms);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], settingService::emailLaunchUri());
}

TEST(SettingService, TheMailLinkByteForByte)
{
    // The configured support address must be non-empty. The encoded link is compared byte for
    // byte, and repeated calls must return the same object.
    const QString address = AppSettings::current().supportEmail;
    ASSERT_FALSE(address.isEmpty());
    EXPECT_EQ(settingService::emailLaunchUri().toEncoded(),
              "mailto:" + address.toUtf8()
                  + "?subject=Mirel%E5%8A%A0%E9%80%9F%E5%99%A8"
                    "&body=%E4%BD%A0%E5%A5%BD%EF%BC%8C%E6%88%91%E6%83%B3%E5%92%A8%E8%AF%A2%E4%B8%80%E4%B8%8B...");
    EXPECT_EQ(&settingService::emailLaunchUri(), &settingService::emailLaunchUri()) << "made once";
}

TEST(SettingService, EncodeQueryParameters)
{
    struct Case {
        QList<QPair<QString, QString>> params;
        QString expected;
    };
    // An empty list gives an empty string and pairs keep their order. Spaces become %20, while
    // reserved characters and % are percent-encoded. The marks -_.!~*'() are kept. Non-ASCII text
    // becomes its UTF-8 bytes, percent-encoded.
    const Case cases[] = {
        {{}, ""},
        {{{"a b", "c d"}}, "a%20b=c%20d"},
        {{{"k", "x&y=z+1"}}, "k=x%26y%3Dz%2B1"},
        {{{"z", "1"}, {"a", "2"}}, "z=1&a=2"},
        {{{"m", "-_.!~*'()"}}, "m=-_.!~*'()"},
        {{{"m", "/?#@:%"}}, "m=%2F%3F%23%40%3A%25"},
        {{{"m", "，é"}}, "m=%EF%BC%8C%C3%A9"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(settingService::encodeQueryParameters(c.params), c.expected);
}
