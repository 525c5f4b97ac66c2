// The home screen: its stage table, the 15 s countdown, the stage query, the
// record load with its line choice, the start/stop button, disposal and the
// daily phone-binding reminder.
#include "consoleCapture.h"
#include "fakeClock.h"
#include "homeFixtures.h"

#include "pages/home/homePage.h"
#include "pages/home/homeService.h"
#include "router/router.h"
#include "json/jsonText.h"
#include "service/storage.h"
#include "service/windowManager.h"
#include "service/tray.h"
#include "widgets/circleSpeed.h"
#include "widgets/dialogHost.h"
#include "widgets/logoDialog.h"
#include "widgets/toast.h"

#include "coroTest.h"
#include "override.h"
#include "fakeApi.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <gtest/gtest.h>

using namespace mirel;
using namespace std::chrono_literals;

namespace {

// The default stop time lies far in the future, so the record counts as a valid account. The
// expired cases pass a past stop time instead.
QJsonObject userRecord(const QString &stopTime = "2099-01-01 00:00:00")
{
    return QJsonObject{{"id", "1"},          {"username", "alice"}, {"nickname", "alice"},
                       {"moblie", "13800000000"}, {"country", "中国"}, {"user_group_id", "7"},
                       {"stop_time", stopTime}};
}

class HomeTest : public test::HomeFixture {
protected:
    void SetUp() override
    {
        // Texts passed to the environment's callback are collected into notes. The stored user
        // record is removed, so each test starts with none unless it stores one.
        setUpHome({&rec, &nav, [this](const QString &t) { notes << t; }, {}});
        Storage::removeData("userinfo");
    }
    void TearDown() override
    {
        // page is a QPointer, so when a test has already deleted the screen itself, this deletes
        // null. The 20 ms spin gives events pending from the deletion time to run.
        delete page;
        test::spin(20ms);
    }

    // A new home screen; waits until its load has asked for the stage and
    // the tray build of its creation has run.
    void open(bool waitForLoad = true)
    {
        // Both baselines are read before the screen is built, so the waits below see only the
        // stage query and tray build that this screen causes.
        const int stages = native.callCount("stage");
        const int before = builds();
        page = new HomePage;
        page->resize(800, 560);
        if (waitForLoad) {
            ASSERT_TRUE(test::waitUntil([&] { return native.callCount("stage") > stages; }));
            ASSERT_TRUE(test::waitUntil([&] { return builds() > before; }));
        }
        settle();
    }
    // Sends a stage; waits for the tray builds it should cause.
    void stage(const char *code, int newBuilds = 0)
    {
        const int before = builds();
        native.send(QString::fromLatin1(code));
        // With newBuilds at zero nothing is waited for, but settle still gives the stage time to
        // land.
        if (newBuilds) {
            EXPECT_TRUE(test::waitUntil([&] { return builds() - before >= newBuilds; }));
        }
        settle();
    }
    void settle() { test::spin(60ms); }
    // Builds are counted by the init lines the tray has logged.
    int builds() const { return rec.count("init"); }
    QString lastIcon() const
    {
        // Walks back from the newest call, so the icon reported is the last one set. mid(5) drops
        // the "icon " prefix.
        for (qsizetype i = rec.calls.size() - 1; i >= 0; --i)
            if (rec.calls[i].startsWith("icon "))
                return rec.calls[i].mid(5);
        return {};
    }
    QString buttonText() const { return page->startStopButton()->text(); }
    HomePageState &st() const { return *page->state(); }

    QPointer<HomePage> page;
};

} // namespace

TEST_F(HomeTest, StagesFollowTheTable)
{
    struct Step {
        const char *code;
        int status;
        qreal angle;
        const char *button;
        int newBuilds;      // tray builds the stage causes
        const char *icon;   // the tray icon afterwards (when built)
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    // Each case opens a fresh screen at status 0 and feeds its stages in order. Status 3 with
    // angle 360 is the turning connecting gauge, 1 with angle 0 is connected, and 0 is
    // disconnected. "denied" lands on 0, a repeated connected rebuilds the tray each time, and the
    // other codes tried after connected leave the state as it was and build nothing.
    const Case cases[] = {
        {"connect", {{"connecting", 3, 360, "停止加速", 0, nullptr}, {"connected", 1, 0, "停止加速", 1, "assets/img/tray_icon.ico"}}},
        {"connected before connecting, twice",
         {{"connected", 1, 0, "停止加速", 1, "assets/img/tray_icon.ico"},
          {"connected", 1, 0, "停止加速", 1, "assets/img/tray_icon.ico"},
          {"connecting", 3, 360, "停止加速", 0, nullptr}}},
        {"disconnect", {{"connected", 1, 0, "停止加速", 1, "assets/img/tray_icon.ico"},
                        {"disconnected", 0, 0, "开始加速", 1, "assets/img/tray_hui.ico"}}},
        {"denied reads disconnected", {{"connecting", 3, 360, "停止加速", 0, nullptr},
                                       {"denied", 0, 0, "开始加速", 1, "assets/img/tray_hui.ico"}}},
        {"others change nothing",
         {{"connected", 1, 0, "停止加速", 1, "assets/img/tray_icon.ico"},
          {"disconnecting", 1, 0, "停止加速", 0, nullptr}, {"wait_connection", 1, 0, "停止加速", 0, nullptr},
          {"authenticating", 1, 0, "停止加速", 0, nullptr}, {"reconnect", 1, 0, "停止加速", 0, nullptr},
          {"no_connection", 1, 0, "停止加速", 0, nullptr}, {"prepare", 1, 0, "停止加速", 0, nullptr},
          {"exiting", 1, 0, "停止加速", 0, nullptr}, {"bogus", 1, 0, "停止加速", 0, nullptr}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A clock per case keeps each case's countdown timers to itself.
        test::FakeClock clock;
        Storage::setData("userinfo", userRecord());
        open();
        ASSERT_TRUE(native.listening());
        EXPECT_EQ(st().connectionStatus(), 0);
        EXPECT_EQ(buttonText(), "开始加速");
        for (const Step &s : c.steps) {
            SCOPED_TRACE(s.code);
            const int before = builds();
            stage(s.code, s.newBuilds);
            // The extra spin catches builds that arrive later than the wait, since the build count
            // is checked for equality below.
            test::spin(30ms);
            EXPECT_EQ(st().connectionStatus(), s.status);
            EXPECT_EQ(st().ringAngle(), s.angle);
            EXPECT_EQ(page->gauge()->status(), s.status);
            EXPECT_EQ(page->gauge()->angle(), s.angle);
            EXPECT_EQ(buttonText(), QString::fromUtf8(s.button));
            EXPECT_EQ(builds() - before, s.newBuilds);
            if (s.icon) {
                EXPECT_EQ(lastIcon(), s.icon);
            }
        }
        // The screen is deleted inside the loop, so the next open counts its own stage query and
        // build.
        delete page;
        test::spin(20ms);
    }
}

TEST_F(HomeTest, EachDisconnectChoosesTheBestLineAgain)
{
    Storage::setData("userinfo", userRecord());
    open();
    const int lists = int(api.requests("/api/user/line/group/list").size());
    EXPECT_EQ(lists, 2) << "the screen's load and the tray's reload";
    stage("disconnected", 1);
    EXPECT_EQ(api.requests("/api/user/line/group/list").size(), lists + 1);
    stage("connected", 1);
    EXPECT_EQ(api.requests("/api/user/line/group/list").size(), lists + 1) << "connected does not reload";
}

TEST_F(HomeTest, CountdownTurnsConnectingIntoConnectedAfter15s)
{
    test::FakeClock clock;
    Storage::setData("userinfo", userRecord());
    open();
    native.send("connected");
    settle();
    const int built = builds();
    // The countdown runs from this connecting code. At 14999 ms it has not fired; the tick at
    // 15000 ms turns status 3 into 1 while the ring keeps 360.
    native.send("connecting");
    clock.advance(14999ms);
    EXPECT_EQ(st().connectionStatus(), 3);
    clock.advance(1ms);
    EXPECT_EQ(st().connectionStatus(), 1);
    EXPECT_EQ(st().ringAngle(), 360) << "the gauge keeps turning";
    EXPECT_EQ(buttonText(), "停止加速");
    EXPECT_TRUE(page->gauge()->state()->isRunning());
    settle();
    EXPECT_EQ(builds(), built) << "the tray keeps its previous state";
    EXPECT_TRUE(st().countdownRunning());
    // The timer survives the first tick and stops at the next one, 30 s after connecting, with
    // status still 1.
    clock.advance(15s);
    EXPECT_FALSE(st().countdownRunning()) << "the second tick ends the timer";
    EXPECT_EQ(st().connectionStatus(), 1);
}

TEST_F(HomeTest, ConnectedWithin15sLeavesTheTickNothingToDo)
{
    test::FakeClock clock;
    Storage::setData("userinfo", userRecord());
    open();
    native.send("connecting");
    // Connected arrives at 10 s, so the tick at 15 s finds status 1 and has nothing to change.
    clock.advance(10s);
    native.send("connected");
    EXPECT_EQ(st().connectionStatus(), 1);
    EXPECT_EQ(st().ringAngle(), 0);
    EXPECT_FALSE(page->gauge()->state()->isRunning()) << "a still gauge is not animated";
    clock.advance(5s);
    EXPECT_FALSE(st().countdownRunning());
    EXPECT_EQ(st().connectionStatus(), 1);
    EXPECT_EQ(st().ringAngle(), 0);
}

TEST_F(HomeTest, ASecondConnectingReplacesTheTimer)
{
    test::FakeClock clock;
    Storage::setData("userinfo", userRecord());
    open();
    native.send("connecting");
    clock.advance(10s);
    // The second connecting restarts the countdown instead of adding a timer. At 15 s only one
    // timer runs, and it fires at 25 s, 15 s after the replacement.
    native.send("connecting");
    clock.advance(5s); // 15 s after the first
    EXPECT_EQ(st().connectionStatus(), 3);
    EXPECT_EQ(clock.activeTimers(), 1);
    clock.advance(10s); // 25 s after the first
    EXPECT_EQ(st().connectionStatus(), 1);
}

TEST_F(HomeTest, TheStageQueryShowsARunningTunnel)
{
    struct Case {
        QVariant answer;
        int status;
        int builds; // after the creation's own build
    };
    // Only a "connected" answer marks the tunnel as running and adds a tray build. A connecting,
    // denied or null answer leaves status 0 and only the creation's single build.
    const Case cases[] = {{"connected", 1, 1}, {"connecting", 0, 0}, {"denied", 0, 0}, {QVariant(), 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer.toString().toStdString());
        native.stageAnswer = c.answer;
        // Clearing both logs resets the counts open() takes its baselines from, so builds() counts
        // from this screen's creation.
        native.calls.clear();
        rec.calls.clear();
        Storage::setData("userinfo", userRecord());
        open();
        if (c.builds) {
            ASSERT_TRUE(test::waitUntil([&] { return builds() >= 1 + c.builds; }));
        }
        settle();
        EXPECT_EQ(st().connectionStatus(), c.status);
        EXPECT_EQ(builds(), 1 + c.builds);
        if (c.builds) {
            EXPECT_EQ(lastIcon(), "assets/img/tray_icon.ico");
        }
        delete page;
        test::spin(20ms);
    }
}

TEST_F(HomeTest, RecordVariantsAsTheLoadReadsThem)
{
    struct Case {
        const char *name;
        std::optional<QJsonValue> record;
        bool valid;
        QString stopLabel;
        int lineLists; // by the screen's load alone
    };
    QJsonObject noStop = userRecord();
    noStop.remove("stop_time");
    QJsonObject noGroup = userRecord();
    noGroup.remove("user_group_id");
    // lineLists is 0 where no record or no user_group_id is stored, since the load then asks for
    // no line. An expired stop time marks the account invalid, while an unreadable or absent one
    // keeps it valid.
    const Case cases[] = {
        {"none", std::nullopt, true, "到期时间: ", 0},
        {"valid", userRecord("2099-01-01 00:00:00"), true, "到期时间: 2099-01-01 00:00:00", 1},
        {"expired", userRecord("2001-01-01 00:00:00"), false, "到期时间: 2001-01-01 00:00:00", 1},
        {"unreadable stop time", userRecord("soon"), true, "到期时间: soon", 1},
        {"no stop time", noStop, true, "到期时间: ", 1},
        {"no group", noGroup, true, "到期时间: 2099-01-01 00:00:00", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Storage::removeData("userinfo");
        if (c.record)
            Storage::setData("userinfo", *c.record);
        api.clearRequests();
        open();
        EXPECT_EQ(st().accountValid(), c.valid);
        EXPECT_EQ(page->memberIconColor(), c.valid ? HomePage::gold : HomePage::grey);
        EXPECT_EQ(page->findChild<QLabel *>("stopTime")->text(), c.stopLabel);
        // The tray's reload and the screen's load each ask when they have a group.
        EXPECT_EQ(api.requests("/api/user/line/group/list").size(), 2 * c.lineLists);
        delete page;
        test::spin(20ms);
        rec.calls.clear();
    }
}

TEST_F(HomeTest, AFailedLineChoiceEndsTheLoadBeforeTheStageQuery)
{
    // A success envelope whose data is an object rather than a list makes the line choice fail.
    api.route("POST", "/api/user/line/group/list", test::FakeApi::envelope(0, "ok", QJsonObject{{"not", "a list"}}));
    Storage::setData("userinfo", userRecord());
    // open(false) is used because no stage query is expected, so there is nothing for the wait to
    // see. The 200 ms spin gives a late query time to show up.
    open(false);
    ASSERT_TRUE(test::waitUntil([&] { return api.requests("/api/user/line/group/list").size() >= 1; }));
    test::spin(200ms);
    EXPECT_EQ(native.callCount("stage"), 0);
    EXPECT_EQ(st().userModel().username, "alice") << "the record is shown all the same";
}

TEST_F(HomeTest, RouteInfoIsTakenOnlyWhenItIsText)
{
    struct Case {
        std::optional<QJsonValue> stored;
        QString expected;
    };
    const Case cases[] = {{std::nullopt, "0.0.0.0/0"},
                          {QJsonValue(""), "0.0.0.0/0"},
                          {QJsonValue(42), "0.0.0.0/0"},
                          {QJsonValue(QJsonArray{"10.0.0.0/8"}), "0.0.0.0/0"},
                          {QJsonValue("10.0.0.0/8,192.168.0.0/16"), "10.0.0.0/8,192.168.0.0/16"}};
    for (const Case &c : cases) {
        Storage::removeData("routeinfo");
        if (c.stored)
            Storage::setData("routeinfo", *c.stored);
        open(false);
        EXPECT_EQ(st().allowedIps(), c.expected);
        delete page;
        test::spin(10ms);
    }
    Storage::removeData("routeinfo");
    // Written straight into the settings store, bypassing setData, so the stored text is not valid
    // JSON and must read as no route.
    Storage::store().setValue("routeinfo", QStringLiteral("{not json"));
    open(false);
    EXPECT_EQ(st().allowedIps(), "0.0.0.0/0");
}

TEST_F(HomeTest, StartWithAnExpiredAccountOpensTheBuyDialog)
{
    Storage::setData("userinfo", userRecord("2001-01-01 00:00:00"));
    page = new HomePage;
    // The screen is marked as a dialog host and shown, so the buy dialog can open over it and
    // mouse clicks reach its widgets.
    ModalOverlay::markAsHost(page);
    page->resize(800, 560);
    page->show();
    ASSERT_TRUE(test::waitUntil([&] { return native.callCount("stage") >= 1; }));
    settle();
    QTest::mouseClick(page->startStopButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return page->findChild<LogoDialog *>() != nullptr; }));
    auto *dialog = page->findChild<LogoDialog *>();
    EXPECT_EQ(dialog->message(), "已过期，去订购");
    ASSERT_EQ(dialog->buttons().size(), 1);
    EXPECT_EQ(dialog->buttons()[0]->text(), "确定");
    EXPECT_FALSE(ModalOverlay::enclosing(dialog)->options().dismissOnOutsideClick);
    EXPECT_FALSE(homeService::flowsPending()) << "nothing is started";
    QPointer<ModalOverlay> overlay = ModalOverlay::enclosing(dialog);
    QTest::mouseClick(dialog->buttons()[0], Qt::LeftButton);
    EXPECT_EQ(router().location(), "/cart");
    EXPECT_TRUE(!overlay || !overlay->isVisible()) << "the dialog closes";
}

TEST_F(HomeTest, TheButtonActsByStateAndStopTime)
{
    // A stop time equal to now is still valid.
    const QDateTime now = QDateTime::fromString("2030-05-06T07:08:09", Qt::ISODate);
    struct Case {
        const char *name;
        std::optional<QJsonObject> record;
        const char *stage;    // before the press
        QString toast;        // what the road toasts
        QString console;      // what the road prints
        // lineChosen keeps the line the load chose; otherwise the line is reset below, so the
        // press finds none.
        bool lineChosen = false;
    };
    QJsonObject noStop = userRecord();
    noStop.remove("stop_time");
    QJsonObject validNow = userRecord("2030-05-06 07:08:09");
    QJsonObject refused = validNow;
    refused["country"] = "缅甸";
    // Without a record or stop time the press toasts nothing. A stop time equal to the fake now
    // passes the check and then halts at the empty line. A refused region toasts even with a line
    // chosen. A connected screen tries a disconnect, whose failure line is printed. Connecting
    // ignores the press.
    const Case cases[] = {
        {"no record", std::nullopt, nullptr, "", ""},
        {"no stop time", noStop, nullptr, "", ""},
        {"valid until now, no line yet", validNow, nullptr, "智能选择最优线路中,稍后重试", ""},
        {"refused region", refused, nullptr, "本产品不支持该地区使用", "", true},
        {"connected stops without a test", noStop, "connected", "", "Win Disconnect Fail"},
        {"connecting does nothing", userRecord(), "connecting", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Storage::removeData("userinfo");
        if (c.record)
            Storage::setData("userinfo", *c.record);
        // The clock is fixed at now, so the validNow stop time equals the current time exactly.
        test::FakeClock clock(now);
        WindowManager manager;
        // The override makes the local manager the instance the screen is attached to, for this
        // case only.
        test::Override managerInForce(WindowManager::seam(), &manager);
        open();
        WindowManager::instance().attach(page);
        if (c.stage)
            native.send(c.stage);
        if (!c.lineChosen)
            homeService::line() = Line{};
        test::ConsoleCapture console;
        // The press is run to completion, so its toast and console output can be checked at once.
        test::runTask(st().pressStartStop());
        auto *toast = page->findChild<ToastOverlay *>();
        EXPECT_EQ(toast && !toast->isHidden() ? toast->text() : QString(), c.toast);
        EXPECT_EQ(console.contains("Win Disconnect Fail"), !c.console.isEmpty());
        EXPECT_FALSE(console.contains("Win Connect Fail")) << "no connect was tried";
        EXPECT_FALSE(page->findChild<LogoDialog *>());
        // The next case starts only after every flow the press began has finished.
        ASSERT_TRUE(test::waitUntil([] { return !homeService::flowsPending(); }));
        delete page;
        test::spin(20ms);
    }
}

TEST_F(HomeTest, AGonePageIsReachedByNothing)
{
    // A 300 ms ping keeps the load's line choice running after the screen is deleted.
    pingDelay = 300ms;
    Storage::setData("userinfo", userRecord());
    open(false);
    ASSERT_TRUE(native.listening());
    ASSERT_TRUE(test::waitUntil([&] { return api.requests("/api/user/line/group/list").size() >= 1; }));
    // The fake clock is installed after the load has started but before connecting, so the
    // countdown is among its timers.
    test::FakeClock clock;
    native.send("connecting");
    ASSERT_TRUE(st().countdownRunning());
    delete page;
    EXPECT_TRUE(test::waitUntil([&] { return native.cancels == 1; })) << "the stage subscription ends with the page";
    EXPECT_EQ(clock.activeTimers(), 0) << "and so does the countdown";
    // The pings end after the page has gone: no stage query, no dialog.
    test::spin(800ms);
    EXPECT_EQ(native.callCount("stage"), 0);
    // Moving the clock past the 15 s countdown checks that no leftover tick runs against the gone
    // screen.
    clock.advance(30s);
}

TEST_F(HomeTest, ANewScreenKeepsReceivingWhenTheOldOneGoes)
{
    Storage::setData("userinfo", userRecord());
    open();
    QPointer<HomePage> old = page;
    // The new screen is built before the old one is deleted. Waiting for the second stage query
    // lets the new screen's load run first.
    page = new HomePage; // the next visit, while the old screen still stands
    ASSERT_TRUE(test::waitUntil([&] { return native.callCount("stage") >= 2; }));
    delete old;
    settle();
    // Deleting the old screen must not cancel the stream the new one relies on.
    ASSERT_TRUE(native.listening());
    native.send("connected");
    EXPECT_EQ(st().connectionStatus(), 1);
}

TEST_F(HomeTest, AStreamThatErrsOrEndsLeavesTheScreenAsItWas)
{
    Storage::setData("userinfo", userRecord());
    open();
    native.send("connected");
    ASSERT_TRUE(native.sink);
    // An error event on the live sink must leave both the status and the subscription unchanged.
    native.sink->error("boom", "native trouble");
    test::spin(20ms);
    EXPECT_EQ(st().connectionStatus(), 1);
    native.send("disconnected");
    EXPECT_EQ(st().connectionStatus(), 0) << "an error does not end the stream";
    native.sink->endOfStream();
    test::spin(20ms);
    EXPECT_EQ(st().connectionStatus(), 0);
}

namespace {
// The bind dialog the reminder opened over the screen, if any.
QWidget *bindDialogOver(QWidget *screen)
{
    return screen ? screen->findChild<QWidget *>("bindPhonePage") : nullptr;
}

// The stored day as JSON text, "none" when nothing is stored.
std::string storedReminderDay()
{
    // An absent key gives "none". Any stored value, text or not, comes back as its JSON text, so a
    // string keeps its quotes.
    const auto v = Storage::getData("lastBindPhoneTime");
    return v ? jsonText::encode(*v).toStdString() : "none";
}
} // namespace

TEST_F(HomeTest, BindReminderAtMostOncePerLocalDay)
{
    // 5 January 2025, late in the local evening: the marker has no leading zeros.
    const QDateTime now(QDate(2025, 1, 5), QTime(23, 59, 30), Qt::LocalTime);
    test::FakeClock clock(now);
    const auto withMoblie = [](std::optional<QJsonValue> moblie) {
        QJsonObject r = userRecord();
        r.remove("moblie");
        if (moblie)
            r["moblie"] = *moblie;
        return r;
    };
    struct Case {
        const char *name;
        QJsonObject record;
        std::optional<QJsonValue> storedDay; // before the screen opens
        bool dialog;
        const char *afterwards; // the stored day's JSON text
    };
    // The marker is the local date as year-month-day without zero padding. A missing or older
    // marker opens the dialog and stores today's date; a padded marker differs as text and counts
    // as older; a marker that is not text counts as none. Only an empty "moblie" reminds: an
    // absent or null one, a bound phone and blanks open nothing and leave the marker untouched.
    const Case cases[] = {
        {"no phone, never reminded", withMoblie(QJsonValue("")), std::nullopt, true, R"("2025-1-5")"},
        {"no phone, reminded today", withMoblie(QJsonValue("")), QJsonValue("2025-1-5"), false, R"("2025-1-5")"},
        {"no phone, reminded yesterday", withMoblie(QJsonValue("")), QJsonValue("2025-1-4"), true,
         R"("2025-1-5")"},
        {"no phone, a zero-padded marker is another text", withMoblie(QJsonValue("")), QJsonValue("2025-01-05"), true,
         R"("2025-1-5")"},
        {"no phone, a marker that is not text counts as none", withMoblie(QJsonValue("")), QJsonValue(20250105), true,
         R"("2025-1-5")"},
        {"no \"moblie\" at all", withMoblie(std::nullopt), std::nullopt, false, "none"},
        {"\"moblie\" null", withMoblie(QJsonValue(QJsonValue::Null)), QJsonValue("2025-1-4"), false,
         R"("2025-1-4")"},
        {"a bound phone", withMoblie(QJsonValue("13800000000")), std::nullopt, false, "none"},
        {"a phone of blanks is a phone", withMoblie(QJsonValue(" ")), QJsonValue("2025-1-4"), false,
         R"("2025-1-4")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Storage::setData("userinfo", c.record);
        Storage::removeData("lastBindPhoneTime");
        if (c.storedDay)
            Storage::setData("lastBindPhoneTime", *c.storedDay);
        open();
        QWidget *dialog = bindDialogOver(page);
        EXPECT_EQ(dialog != nullptr, c.dialog);
        if (dialog) {
            EXPECT_TRUE(ModalOverlay::enclosing(dialog)) << "opened as a dialog over the screen";
        }
        EXPECT_EQ(storedReminderDay(), c.afterwards);
        delete page;
        test::spin(20ms);
    }

    // Closing the dialog without binding does not bring it back that day;
    // the next local day it comes again.
    Storage::setData("userinfo", withMoblie(QJsonValue("")));
    Storage::removeData("lastBindPhoneTime");
    open();
    ASSERT_TRUE(bindDialogOver(page));
    // Closing the overlay without binding leaves today's marker in place, so the next open on the
    // same day shows nothing.
    ModalOverlay::enclosing(bindDialogOver(page))->close();
    delete page;
    test::spin(20ms);
    open();
    EXPECT_FALSE(bindDialogOver(page)) << "the same day";
    delete page;
    test::spin(20ms);
    // 60 s after 23:59:30 is 00:00:30 on 6 January, so the marker no longer matches and is
    // rewritten as "2025-1-6".
    const QDateTime nextDay = now.addSecs(60);
    clock.setNow(nextDay);
    open();
    EXPECT_TRUE(bindDialogOver(page)) << "just after midnight";
    EXPECT_EQ(storedReminderDay(), R"("2025-1-6")");
}

TEST_F(HomeTest, BindReminderOfAGoneScreenOpensAndStoresNothing)
{
    test::FakeClock clock(QDateTime(QDate(2025, 1, 5), QTime(9, 0), Qt::LocalTime));
    QJsonObject record = userRecord();
    record["moblie"] = "";
    Storage::setData("userinfo", record);
    // Reminded today already: the screen's own load opens nothing.
    Storage::setData("lastBindPhoneTime", QJsonValue("2025-1-5"));
    open();
    ASSERT_FALSE(bindDialogOver(page));
    ASSERT_EQ(st().userModel().moblie, QString(""));

    // Another reminder, whose screen goes before it has read the stored day.
    Storage::removeData("lastBindPhoneTime");
    // With no marker stored, this reminder would open the dialog if the screen lived. Deleting the
    // screen at once must stop both the dialog and the store.
    st().isBindPhone();
    delete page;
    test::spin(60ms);
    EXPECT_EQ(storedReminderDay(), "none");
    // Every widget is searched, since a dialog opened for a gone screen would no longer be that
    // screen's child.
    for (QWidget *w : QApplication::allWidgets())
        EXPECT_NE(w->objectName(), "bindPhonePage") << "no bind dialog anywhere";
}
