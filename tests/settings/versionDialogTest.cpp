// The version dialogs: the home screen's daily prompt, the about and
// check-update dialogs, and the update dialogs' confirm action.
#include "pages/start/startService.h"
#include "service/storage.h"
#include "service/urlLauncher.h"
#include "widgets/versionDialogs.h"

#include "coroTest.h"
#include "fakeApi.h"
#include "fakeClock.h"
#include "markupProbe.h"
#include "settingsFixture.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <gtest/gtest.h>

#include <optional>

using namespace mirel;

namespace {

// Gives each test a host screen, a fixed clock and a launcher that records opened addresses
// instead of opening them, so no real time or browser is involved.
struct VersionFixture : ::testing::Test {
    void SetUp() override
    {
        // "1.0.2+5" is the installed version that each record's win_version is compared with.
        QCoreApplication::setApplicationVersion("1.0.2+5");
        Storage::removeData("versioninfo");
        Storage::removeData("lastUpdateTime");
        setToday(QDate(2024, 3, 5));
        // The launcher override records the address and how many dialogs were still open at that
        // moment, then reports success. It captures this, so it is emplaced in SetUp once the
        // fixture exists.
        launcher.emplace(urlLauncher::handlerSeam(), [this](const QUrl &url) {
            // What the dialog looked like when the address was opened.
            launched << url;
            dialogsAtLaunch = test::openDialogs(&screen.window).size();
            return true;
        });
    }
    void TearDown() override
    {
        // Closes any dialog a failed assertion left open, so it cannot be counted by the next
        // test.
        for (ModalOverlay *o : test::openDialogs(&screen.window))
            o->close();
    }
    void setToday(const QDate &d)
    {
        const QDateTime morning(d, QTime(9, 30));
        // Moves the existing fake clock when there is one, and otherwise creates it on first use.
        if (clock)
            clock->setNow(morning);
        else
            clock.emplace(morning);
    }
    static void storeRecord(const std::optional<QJsonValue> &record)
    {
        // The record is removed first, so that nullopt means no record rather than the previous
        // case's.
        Storage::removeData("versioninfo");
        if (record)
            Storage::setData("versioninfo", *record);
    }
    ModalOverlay *prompt() { return versionDialogs::showVersionUpdateDialog(&screen.window); }

    test::Screen screen;
    QList<QUrl> launched;
    // -1 means the launcher has not been called since this was last reset.
    qsizetype dialogsAtLaunch = -1;
    std::optional<test::FakeClock> clock;
    std::optional<test::Override> launcher;
};

// Builds a record with a win_version in "version+mode+text" form and a download address.
QJsonObject record(const QString &winVersion, const QString &url = "https://dl.example.test/mirel-setup.exe")
{
    return {{"win_version", winVersion}, {"win_url", url}};
}

} // namespace

TEST_F(VersionFixture, PromptByRecord)
{
    struct Case {
        const char *what;
        std::optional<QJsonValue> stored;
        QString message; // empty: no prompt
        QStringList buttons;
    };
    // A differing version prompts whether it is higher or lower; only an equal one, fewer than
    // three parts or a malformed record gives nothing. Mode 1 gives 取消 and 更新, and modes 0 and 2
    // give 确定. Only the third part is shown: "1.1.0+1+text+more" gives "v 1.1.0, text".
    const Case cases[] = {
        {"no record", std::nullopt, "", {}},
        {"not an object", QJsonValue("1.0.3+1+x"), "", {}},
        {"no win_version", QJsonObject{{"win_url", "https://x.test/"}}, "", {}},
        {"win_version not a text", QJsonObject{{"win_version", 103}}, "", {}},
        {"two parts", record("1.0.3+1"), "", {}},
        {"equal", record("1.0.2+1+same"), "", {}},
        {"higher, mode 1", record("1.0.3+1+faster lines"), "v 1.0.3, faster lines", {"取消", "更新"}},
        {"lower, mode 0", record("0.9.0+0+older"), "v 0.9.0, older", {"确定"}},
        {"mode 2", record("2.0.0+2+big"), "v 2.0.0, big", {"确定"}},
        {"four parts", record("1.1.0+1+text+more"), "v 1.1.0, text", {"取消", "更新"}},
        {"letters", record("1.0.2a+1+beta"), "v 1.0.2a, beta", {"取消", "更新"}},
        {"empty text", record("1.0.3+0+"), "v 1.0.3, ", {"确定"}},
    };
    for (const Case &c : cases) {
        storeRecord(c.stored);
        // The marker is cleared on each pass so the previous case's prompt cannot hold this one
        // back.
        Storage::removeData("lastUpdateTime");
        ModalOverlay *o = prompt();
        const auto open = test::openDialogs(&screen.window);
        if (c.message.isEmpty()) {
            EXPECT_EQ(o, nullptr) << c.what;
            EXPECT_TRUE(open.isEmpty()) << c.what;
            EXPECT_FALSE(Storage::getData("lastUpdateTime")) << c.what << ": no prompt, no marker";
            continue;
        }
        ASSERT_EQ(open.size(), 1) << c.what;
        ASSERT_EQ(open[0], o) << c.what;
        EXPECT_FALSE(o->options().dismissOnOutsideClick) << c.what;
        EXPECT_EQ(test::logoOf(o)->message(), c.message) << c.what;
        EXPECT_EQ(test::buttonTexts(test::logoOf(o)), c.buttons) << c.what;
        // The prompt writes today's date, without leading zeros, as soon as it opens.
        EXPECT_EQ(Storage::getData("lastUpdateTime"), QJsonValue("2024-3-5")) << c.what;
        o->close();
    }
}

TEST_F(VersionFixture, UpdateTextIsDrawnAsText)
{
    test::LocalPictureMarkup probe;
    ASSERT_TRUE(probe.saved);
    // '+' splits win_version into parts, so the markup must not contain one if it is to stay whole
    // as the third part.
    ASSERT_FALSE(probe.markup.contains('+'));
    storeRecord(record("1.0.3+1+" + probe.markup));
    for (ModalOverlay *o : {prompt(), versionDialogs::checkVersionDialog(&screen.window, appVersion::getOnlineModeInfo(),
                                                                       appVersion::compareVersion())}) {
        ASSERT_NE(o, nullptr);
        auto *message = test::logoOf(o)->findChild<QLabel *>("message");
        ASSERT_TRUE(message);
        // Plain-text format plus zero red pixels shows the markup's local picture was neither
        // interpreted nor loaded, in both the daily prompt and the check-update dialog.
        EXPECT_EQ(message->textFormat(), Qt::PlainText);
        EXPECT_EQ(message->text(), "v 1.0.3, " + probe.markup);
        EXPECT_EQ(test::redPixels(message), 0) << "the local picture is not read";
        o->close();
    }
}

TEST_F(VersionFixture, PromptAtMostOnceADay)
{
    storeRecord(record("1.0.3+1+new"));
    ModalOverlay *first = prompt();
    ASSERT_NE(first, nullptr);
    // Marked as soon as it opened, whatever the user then answers.
    EXPECT_EQ(Storage::getData("lastUpdateTime"), QJsonValue("2024-3-5"));
    // The first button is 取消. The marker stays even though the update was declined.
    QTest::mouseClick(test::logoOf(first)->buttons()[0], Qt::LeftButton); // 取消
    EXPECT_TRUE(test::openDialogs(&screen.window).isEmpty());

    EXPECT_EQ(prompt(), nullptr) << "second load the same day";
    EXPECT_TRUE(test::openDialogs(&screen.window).isEmpty());

    setToday(QDate(2024, 3, 6));
    ModalOverlay *next = prompt();
    ASSERT_NE(next, nullptr) << "the next day";
    EXPECT_EQ(Storage::getData("lastUpdateTime"), QJsonValue("2024-3-6"));
    next->close();

    // A marker that is not one of today's date does not hold the prompt back.
    for (const QJsonValue &bad : {QJsonValue("yesterday"), QJsonValue(20240306), QJsonValue(QJsonObject{}),
                                  QJsonValue("2024-03-06")}) {
        Storage::removeData("lastUpdateTime");
        Storage::setData("lastUpdateTime", bad);
        ModalOverlay *o = prompt();
        ASSERT_NE(o, nullptr) << QJsonDocument(QJsonArray{bad}).toJson().toStdString();
        EXPECT_EQ(Storage::getData("lastUpdateTime"), QJsonValue("2024-3-6"));
        o->close();
    }
    // The text is written straight to the store, bypassing Storage::setData, so the stored value
    // cannot be decoded; the prompt must still appear.
    Storage::store().setValue("lastUpdateTime", "{not json");
    ModalOverlay *o = prompt();
    ASSERT_NE(o, nullptr) << "undecodable marker";
    o->close();
}

TEST_F(VersionFixture, DayMarkerHasNoLeadingZeros)
{
    EXPECT_EQ(versionDialogs::dayMarker(QDate(2024, 3, 5)), "2024-3-5");
    EXPECT_EQ(versionDialogs::dayMarker(QDate(2025, 12, 31)), "2025-12-31");
    EXPECT_EQ(versionDialogs::dayMarker(QDate(2026, 1, 10)), "2026-1-10");
}

TEST_F(VersionFixture, AboutShowsVersionAndBuildNumber)
{
    ModalOverlay *o = versionDialogs::aboutDialog(&screen.window, appVersion::getAppVersionInfo());
    ASSERT_NE(o, nullptr);
    EXPECT_FALSE(o->options().dismissOnOutsideClick);
    EXPECT_EQ(test::logoOf(o)->message(), "v 1.0.2 5");
    EXPECT_EQ(test::buttonTexts(test::logoOf(o)), QStringList{"确定"});
    QVariant result;
    QObject::connect(o, &ModalOverlay::finished, [&](const QVariant &r) { result = r; });
    QTest::mouseClick(test::logoOf(o)->buttons()[0], Qt::LeftButton);
    EXPECT_EQ(result, QVariant("确定"));
    EXPECT_TRUE(test::openDialogs(&screen.window).isEmpty());
    EXPECT_TRUE(launched.isEmpty());
}

TEST_F(VersionFixture, CheckUpdateShowsTheSameEveryTimeAndStoresNothing)
{
    // Unlike the daily prompt, check-update always shows a dialog. No record, two parts or an
    // equal version give the no-update message instead of nothing.
    struct Case {
        const char *what;
        std::optional<QJsonValue> stored;
        QString message;
        QStringList buttons;
    };
    const Case cases[] = {
        {"no record", std::nullopt, "当前没有可用的更新", {"确定"}},
        {"two parts", record("1.0.3+1"), "当前没有可用的更新", {"确定"}},
        {"equal", record("1.0.2+1+same"), "当前没有可用的更新", {"确定"}},
        {"higher", record("1.0.3+1+new"), "v 1.0.3, new", {"取消", "更新"}},
        {"lower", record("1.0.1+0+old"), "v 1.0.1, old", {"确定"}},
    };
    for (const Case &c : cases) {
        storeRecord(c.stored);
        Storage::removeData("lastUpdateTime");
        // Each record is shown twice to prove the first showing changes nothing that the second
        // depends on.
        for (int time = 0; time < 2; ++time) {
            ModalOverlay *o = versionDialogs::checkVersionDialog(&screen.window, appVersion::getOnlineModeInfo(),
                                                                 appVersion::compareVersion());
            ASSERT_NE(o, nullptr) << c.what;
            EXPECT_FALSE(o->options().dismissOnOutsideClick) << c.what;
            EXPECT_EQ(test::logoOf(o)->message(), c.message) << c.what;
            EXPECT_EQ(test::buttonTexts(test::logoOf(o)), c.buttons) << c.what;
            o->close();
        }
        EXPECT_FALSE(Storage::getData("lastUpdateTime")) << c.what;
    }
    // "当前没有可用的更新" only closes.
    storeRecord(std::nullopt);
    // Empty info with false gives the no-update form, whose only button closes it.
    ModalOverlay *o = versionDialogs::checkVersionDialog(&screen.window, {}, false);
    QTest::mouseClick(test::logoOf(o)->buttons()[0], Qt::LeftButton);
    EXPECT_TRUE(test::openDialogs(&screen.window).isEmpty());
    EXPECT_TRUE(launched.isEmpty());
}

TEST_F(VersionFixture, ConfirmClosesThenOpensTheDownloadAddress)
{
    struct Case {
        const char *what;
        QJsonValue url;
        QString opened; // empty: nothing opened
    };
    // Only http and https addresses with a host are opened. A local file, another scheme, a
    // missing host, a non-text value or an empty value is dropped.
    const Case cases[] = {
        {"https", "https://dl.example.test/mirel-setup.exe", "https://dl.example.test/mirel-setup.exe"},
        {"http", "http://dl.example.test/a?b=1", "http://dl.example.test/a?b=1"},
        {"a local file", "file:///usr/bin/xterm", ""},
        {"another scheme", "javascript:alert(1)", ""},
        {"no host", "https:///x", ""},
        {"not a text", 42, ""},
        {"empty", "", ""},
    };
    for (const Case &c : cases) {
        for (const QString mode : {"1", "0"}) {
            QJsonObject r{{"win_version", "1.0.3+" + mode + "+new"}, {"win_url", c.url}};
            storeRecord(r);
            launched.clear();
            dialogsAtLaunch = -1;
            ModalOverlay *o = versionDialogs::checkVersionDialog(&screen.window, appVersion::getOnlineModeInfo(),
                                                                 appVersion::compareVersion());
            ASSERT_NE(o, nullptr);
            QVariant result;
            QObject::connect(o, &ModalOverlay::finished, [&](const QVariant &v) { result = v; });
            // The last button is 更新 in mode 1 and 确定 in mode 0. Both finish with "确定" and open a
            // valid address.
            QTest::mouseClick(test::logoOf(o)->buttons().last(), Qt::LeftButton); // 更新 or 确定
            EXPECT_EQ(result, QVariant("确定")) << c.what;
            EXPECT_TRUE(test::openDialogs(&screen.window).isEmpty()) << c.what;
            if (c.opened.isEmpty()) {
                EXPECT_TRUE(launched.isEmpty()) << c.what;
            } else {
                ASSERT_EQ(launched.size(), 1) << c.what;
                EXPECT_EQ(launched[0], QUrl(c.opened)) << c.what;
                // dialogsAtLaunch of 0 shows the dialog had already closed when the launcher ran.
                EXPECT_EQ(dialogsAtLaunch, 0) << c.what << ": closed before the address opens";
            }
        }
    }
    // A record without the address: the dialog closes and nothing opens.
    storeRecord(QJsonObject{{"win_version", "1.0.3+1+new"}});
    launched.clear();
    ModalOverlay *o = prompt();
    ASSERT_NE(o, nullptr);
    // With no win_url, 更新 (buttons()[1]) still closes the dialog but launches nothing.
    QTest::mouseClick(test::logoOf(o)->buttons()[1], Qt::LeftButton);
    EXPECT_TRUE(test::openDialogs(&screen.window).isEmpty());
    EXPECT_TRUE(launched.isEmpty());
    // 取消 opens nothing.
    storeRecord(record("1.0.3+1+new"));
    o = versionDialogs::checkVersionDialog(&screen.window, appVersion::getOnlineModeInfo(), true);
    QTest::mouseClick(test::logoOf(o)->buttons()[0], Qt::LeftButton);
    EXPECT_TRUE(launched.isEmpty());
}

TEST_F(VersionFixture, AFailedFetchLeavesTheEarlierStartsRecordInUse)
{
    using namespace std::chrono_literals;
    storeRecord(record("1.0.4+0+from an earlier start"));
    // Covers both a dropped connection and an answer whose envelope carries code 1. The record
    // stored beforehand must survive either one.
    for (const test::FakeResponse &answer : {test::FakeApi::closeConnection(), test::FakeApi::envelope(1, "no", {})}) {
        test::FakeApi api;
        api.installSettings();
        api.route("POST", "/api/app/downurl", answer);
        test::runTask(startService::getOnlineVInfo(), 15s);
        // The marker is cleared so the once-a-day rule does not hide the prompt that shows the
        // surviving record.
        Storage::removeData("lastUpdateTime");
        ModalOverlay *o = prompt();
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(test::logoOf(o)->message(), "v 1.0.4, from an earlier start");
        o->close();
    }
}
