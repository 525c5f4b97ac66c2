// The online version record: its fetch at start and its reading.
#include "pages/start/startService.h"
#include "service/appVersion.h"
#include "service/storage.h"
#include "service/versionInfo.h"

#include "coroTest.h"
#include "fakeApi.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace mirel;
using namespace std::chrono_literals;

// Each case stores an old record, lets getOnlineVInfo fetch from the fake server and then reads
// the record back. Only the envelope with code 0 may replace the record. An error code, a 500
// status, an HTML body or a closed connection must leave the old value in place, and none of them
// may throw out of the task.
TEST(OnlineVersion, FetchStoresTheDataOnlyOnCodeZero)
{
    const QJsonObject old{{"win_version", "1.0.0+0+old"}};
    struct Case {
        const char *what;
        test::FakeResponse answer;
        bool replaced;
    };
    const Case cases[] = {
        {"code 0", test::FakeApi::envelope(0, "ok", QJsonObject{{"win_version", "2.0.0+1+new"}}), true},
        {"code 1", test::FakeApi::envelope(1, "no", QJsonObject{{"win_version", "2.0.0+1+new"}}), false},
        {"status 500", test::FakeApi::json(500, QJsonObject{{"code", 0}}), false},
        {"not JSON", test::FakeApi::text(200, "<html>", "text/html"), false},
        {"closed", test::FakeApi::closeConnection(), false},
    };
    for (const Case &c : cases) {
        test::FakeApi api;
        api.installSettings();
        api.route("POST", "/api/app/downurl", c.answer);
        // The old record is stored afresh in each case, so a value replaced in the code-0 case
        // cannot carry over into the next case.
        Storage::removeData("versioninfo");
        Storage::setData("versioninfo", old);
        ASSERT_NO_THROW(test::runTask(startService::getOnlineVInfo(), 15s)) << c.what;
        // The HTTP stack itself may send a request again after a dropped connection.
        ASSERT_GE(api.requests("/api/app/downurl").size(), 1) << c.what;
        // The body must name an empty platform. It is checked on the first request, which also
        // covers the case where the connection dropped and the request went out more than once.
        EXPECT_EQ(api.requests()[0].json().toObject(), (QJsonObject{{"platform", ""}})) << c.what;
        const QJsonObject stored = VersionInfoServer::getVersionInfo();
        EXPECT_EQ(stored.value("win_version").toString(), c.replaced ? "2.0.0+1+new" : "1.0.0+0+old") << c.what;
    }
}

// With the local version set to "1.0.2+5", getAppVersionInfo splits it at "+" into the version and
// the build number.
TEST(OnlineVersion, ModeInfoAndUpdateOffered)
{
    QCoreApplication::setApplicationVersion("1.0.2+5");
    const auto info = appVersion::getAppVersionInfo();
    EXPECT_EQ(info.value("version"), "1.0.2");
    EXPECT_EQ(info.value("buildNumber"), "5");

    struct Case {
        std::optional<QJsonValue> stored;
        QStringList mode; // online version, mode, text; empty: no usable record
        bool offered;
    };
    // A record is usable only when it is an object whose win_version is a string of at least three
    // "+"-separated parts. Those parts fill the online version, the enforce number and the text,
    // and any fourth part is dropped. compareVersion offers an update for any version other than
    // 1.0.2, even the older 0.9.0. It does not offer one for "1.0.2+1", where only the build
    // differs from the local 5.
    const Case cases[] = {
        {std::nullopt, {}, false},
        {QJsonValue("1.0.3+1+x"), {}, false},                        // not an object
        {QJsonObject{}, {}, false},
        {QJsonObject{{"win_version", 103}}, {}, false},
        {QJsonObject{{"win_version", "1.0.3+1"}}, {}, false},        // two parts
        {QJsonObject{{"win_version", "1.0.2+1+same"}}, {"1.0.2", "1", "same"}, false},
        {QJsonObject{{"win_version", "1.0.3+0+newer"}}, {"1.0.3", "0", "newer"}, true},
        {QJsonObject{{"win_version", "0.9.0+2+older"}}, {"0.9.0", "2", "older"}, true},
        {QJsonObject{{"win_version", "1.0.3+1+a+b"}}, {"1.0.3", "1", "a"}, true}, // fourth part ignored
    };
    for (const Case &c : cases) {
        // Clearing the record first matters because the nullopt case needs no record at all.
        Storage::removeData("versioninfo");
        if (c.stored)
            Storage::setData("versioninfo", *c.stored);
        const auto mode = appVersion::getOnlineModeInfo();
        if (c.mode.isEmpty()) {
            EXPECT_TRUE(mode.isEmpty());
        } else {
            EXPECT_EQ(mode.value("appOnlineversion"), c.mode[0]);
            EXPECT_EQ(mode.value("appEnforceNum"), c.mode[1]);
            EXPECT_EQ(mode.value("appOnlinetext"), c.mode[2]);
        }
        EXPECT_EQ(appVersion::compareVersion(), c.offered);
    }
}
