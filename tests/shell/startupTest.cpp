// The start-up: the title-bar check, the order of the steps, which of them
// are waited for, a failing step, and the program's own steps against the
// fake API.
#include "startup.h"

#include "coroTest.h"
#include "fakeApi.h"
#include "programRun.h"

#include <QJsonObject>
#include <QTimer>
#include <QCoroSignal>
#include <QCoroTimer>
#include <gtest/gtest.h>

using namespace mirel;
using namespace std::chrono_literals;

namespace {

// A single-shot timer awaited through qCoro. The coroutine resumes from the event loop once the
// timer fires, and the timer lives in the coroutine frame until then.
QCoro::Task<void> pause(std::chrono::milliseconds ms)
{
    QTimer t;
    t.setSingleShot(true);
    t.start(ms);
    co_await qCoro(&t, &QTimer::timeout);
}

// Records "begin X" / "end X" for every step; some steps take a while, one
// may throw.
class RecordingSteps : public StartupSteps {
public:
    QStringList log;
    QString failing;
    bool handsOver = false;

    // name is taken by value so it lives in the coroutine frame while the step is suspended. The
    // failing step throws before any wait, so "begin" is logged but never "end", and the exception
    // leaves through the returned task.
    QCoro::Task<void> step(QString name, std::chrono::milliseconds takes)
    {
        log << "begin " + name;
        if (name == failing)
            throw std::runtime_error("boom");
        if (takes.count() > 0)
            co_await pause(takes);
        log << "end " + name;
    }

    int runWebViewTitleBar(const QStringList &) override
    {
        log << "title bar";
        // A status no other path returns, so TitleBarCheck can tell that runMain handed this value
        // back.
        return 7;
    }
    void initToolkit() override { log << "toolkit"; }
    bool handOverToRunningClient() override
    {
        log << "hand over";
        return handsOver;
    }
    QCoro::Task<void> initLocalization() override { return step("localization", 5ms); }
    QCoro::Task<void> initWindowManager() override { return step("window manager", 5ms); }
    // This step takes 60ms, longer than any awaited step after it, so its "end" lands after "begin
    // notifications" only if it is not awaited.
    QCoro::Task<void> applyWindowOptions() override { return step("window options", 60ms); }
    QCoro::Task<void> setupNotifications() override { return step("notifications", 5ms); }
    QCoro::Task<void> initSystemTray() override { return step("tray", 5ms); }
    QCoro::Task<void> refreshUserRecord() override { return step("refresh", 5ms); }
    QCoro::Task<void> fetchOnlineVersion() override { return step("version", 5ms); }
    // This step takes 100ms, so "run app" comes before "end plugin" only if the plugin step is not
    // awaited.
    QCoro::Task<void> initializePlugin() override { return step("plugin", 100ms); }
    void runApp() override { log << "run app"; }
    void fail(const QString &) override { log << "fail"; }
    int runEventLoop(QCoro::Task<void> sequence) override
    {
        test::runTask(std::move(sequence), 5s);
        // Let the steps that were not waited for finish too.
        test::waitUntil([this] { return log.contains("end plugin") || !failing.isEmpty(); }, 2s);
        test::spin(100ms);
        return 0;
    }
};

} // namespace

TEST(Startup, StepsRunInOrderAndOnlyTheAwaitedOnesAreWaitedFor)
{
    RecordingSteps steps;
    EXPECT_EQ(runMain(&steps, {}), 0);
    const QStringList &log = steps.log;
    // "end window options" and "end plugin" are left out of this list. Filtering the log to the
    // listed entries checks their order while those two may fall anywhere, and their places are
    // checked below.
    const QStringList awaitedOrder = {"toolkit", "hand over", "begin localization", "end localization", "begin window manager",
                                      "end window manager", "begin window options", "begin notifications",
                                      "end notifications", "begin tray", "end tray", "begin refresh", "end refresh",
                                      "begin version", "end version", "begin plugin", "run app"};
    QStringList seen;
    for (const QString &entry : log)
        if (awaitedOrder.contains(entry))
            seen << entry;
    EXPECT_EQ(seen, awaitedOrder) << log.join(" | ").toStdString();
    // The window options run beside the later steps; the app runs before the
    // plugin has finished initialising.
    EXPECT_GT(log.indexOf("end window options"), log.indexOf("begin notifications"));
    EXPECT_GT(log.indexOf("end plugin"), log.indexOf("run app"));
    EXPECT_FALSE(log.contains("fail"));
}

TEST(Startup, AFailingStepEndsTheStartThere)
{
    RecordingSteps steps;
    // With the tray step throwing, only its "begin" and the failure are logged. None of the later
    // steps start, and the app never runs.
    steps.failing = "tray";
    runMain(&steps, {});
    EXPECT_TRUE(steps.log.contains("begin tray"));
    EXPECT_TRUE(steps.log.contains("fail"));
    for (const char *never : {"begin refresh", "begin version", "begin plugin", "run app"})
        EXPECT_FALSE(steps.log.contains(never)) << never;
}

TEST(Startup, AHandOverToARunningClientEndsTheStartAfterTheToolkit)
{
    RecordingSteps steps;
    steps.handsOver = true;
    EXPECT_EQ(runMain(&steps, {}), 0);
    // Nothing after the hand-over runs, and the start still returns 0.
    EXPECT_EQ(steps.log, (QStringList{"toolkit", "hand over"}));
}

TEST(Startup, TitleBarCheck)
{
    struct Case {
        QStringList args;
        bool titleBar;
    };
    // The cases expect the title bar to run only when the first argument is exactly
    // "web_view_title_bar" and the second reads as an integer, negative or not, with extra
    // arguments ignored. Anything else starts normally.
    const Case cases[] = {
        {{"web_view_title_bar", "7"}, true},
        {{"web_view_title_bar", "-2"}, true},
        {{"web_view_title_bar", "7", "extra"}, true},
        {{"web_view_title_bar", "seven"}, false},
        {{"web_view_title_bar", ""}, false},
        {{"web_view_title_bar"}, false},
        {{"--web_view_title_bar", "7"}, false},
        {{}, false},
    };
    for (const Case &c : cases) {
        RecordingSteps steps;
        const int status = runMain(&steps, c.args);
        const QString what = c.args.join(' ');
        if (c.titleBar) {
            EXPECT_EQ(status, 7) << what.toStdString();
            // The title-bar run takes the place of every other step, the toolkit included.
            EXPECT_EQ(steps.log, QStringList{"title bar"}) << what.toStdString();
        } else {
            EXPECT_FALSE(steps.log.contains("title bar")) << what.toStdString();
            EXPECT_TRUE(steps.log.contains("run app")) << what.toStdString();
        }
    }
}

namespace {

QJsonObject userRecord(const QString &username)
{
    return {{"id", "1"}, {"username", username}, {"nickname", "n1"}, {"token", "t1"}};
}

} // namespace

using ProgramStartup = test::ProgramStart;

TEST_F(ProgramStartup, RefreshesTheRecordThenFetchesTheVersionBeforeTheFirstScreen)
{
    test::FakeApi api;
    api.installSettings();
    // A -1 answer to the user-info request refuses the token, and the stored record is dropped
    // before the first screen.
    api.route("POST", "/api/user/userinfo", test::FakeApi::envelope(-1, "token expired"));
    api.route("POST", "/api/app/downurl",
              test::FakeApi::envelope(0, "ok", QJsonObject{{"win_version", "9.9.9+1+new things"}}));
    Storage::setData("userinfo", userRecord("alice"));
    Storage::setData("tokeninfo", QJsonObject{{"token", "t1"}, {"expire_time", "2099-01-01 00:00:00"}});

    test::InProcessSteps steps;
    WindowManager::instance().setQuitAction([] {});
    runMain(&steps, {});
    ASSERT_TRUE(steps.failure.isEmpty()) << steps.failure.toStdString();

    const auto requests = api.requests();
    // Exactly two requests are sent, the refresh and then the version. The version request's body
    // carries only the platform field, empty here.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].path, "/api/user/userinfo");
    EXPECT_EQ(requests[1].path, "/api/app/downurl");
    EXPECT_EQ(requests[1].json().toObject(), (QJsonObject{{"platform", ""}}));
    // The version record is stored, and the refused token dropped the record
    // before the first screen: the log-in screen shows.
    EXPECT_EQ(Storage::getData("versioninfo")->toObject().value("win_version").toString(), "9.9.9+1+new things");
    EXPECT_EQ(router().location(), "/login");
    ASSERT_NE(steps.window(), nullptr);
    EXPECT_EQ(steps.window()->content(), router().view());
    EXPECT_TRUE(test::waitUntil([&] { return steps.window()->isVisible(); }));
    EXPECT_EQ(steps.window()->size(), QSize(900, 600));
    EXPECT_TRUE(steps.window()->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(steps.window()->windowFlags() & Qt::FramelessWindowHint);
}

TEST_F(ProgramStartup, AsTitleBarSendsNothingAndMakesNoWindow)
{
    test::FakeApi api;
    api.installSettings();
    api.route("POST", "/api/user/userinfo", test::FakeApi::envelope(0, "ok", userRecord("a")));
    test::InProcessSteps steps;
    // Here the program's own title-bar run is used. The checks show it starts no toolkit, makes no
    // window and sends no request, and the spin gives a stray request time to arrive.
    EXPECT_EQ(runMain(&steps, {"web_view_title_bar", "7"}), 0);
    test::spin(200ms);
    EXPECT_FALSE(steps.initialised);
    EXPECT_EQ(steps.window(), nullptr);
    EXPECT_TRUE(api.requests().isEmpty());
}

TEST(Startup, WindowIsCentredOnTheDisplayUnderTheCursor)
{
    // Worked numbers for a 900x600 window. On the first area, x = (1920-900)/2 = 510 and y =
    // (1040-600)/2 = 220. On the second, x = 1920+(1280-900)/2 = 2110 and y = (1024-600)/2 = 212.
    // A cursor on no area falls back to the area at the index passed second, 0 here.
    const QList<QRect> areas = {QRect(0, 0, 1920, 1040), QRect(1920, 0, 1280, 1024)};
    struct Case {
        QPoint cursor;
        QPoint topLeft;
    };
    const Case cases[] = {
        {{100, 100}, {510, 220}},       // first display
        {{2000, 500}, {2110, 212}},     // second display
        {{-50, -50}, {510, 220}},       // on no display: the primary one
    };
    for (const Case &c : cases) {
        const QRect r = WindowManager::centredOn(areas, 0, c.cursor, QSize(900, 600));
        EXPECT_EQ(r.size(), QSize(900, 600));
        EXPECT_EQ(r.topLeft(), c.topLeft) << c.cursor.x() << "," << c.cursor.y();
    }
}
