/*
 * Drives isToken::isTokenInfo against a FakeApi server and checks which stored user and token
 * records are left after each kind of reply. Each case seeds both records, routes one answer to
 * POST /api/user/userinfo and runs the task to completion with runTask. It then compares the
 * records read back through UserInfoServer and TokenInfo with the expected ones, and inspects the
 * request the fake server recorded. Across these cases, a numeric code 0 with object data replaces
 * the user record and code -1 empties both records. Every other answer, including transport
 * failures, leaves both records as they were.
 */
#include "service/appSettings.h"
#include "service/httpsClient.h"
#include "service/isToken.h"
#include "service/storage.h"
#include "service/tokenInfo.h"
#include "service/userInfoServer.h"

#include "coroTest.h"
#include "fakeApi.h"
#include "override.h"

#include <QJsonDocument>
#include <QSettings>
#include <gtest/gtest.h>

using namespace mirel;
using namespace mirel::test;

namespace {

// User record seeded before each run; cases that must not touch storage expect exactly this object
// back.
const QJsonObject kOldUser{{"username", "old"}, {"nickname", "n"}};
// Token record seeded before each run; its "tk" value is what the request's X-tool-Token header
// must carry.
const QJsonObject kToken{{"token", "tk"}, {"expire_time", "1"}};

} // namespace

TEST(StartupRefresh, EachAnswerLeavesTheRightRecords)
{
    // The server data carries a "token" member; freshStored expects it dropped from the stored
    // user record while username and stop_time stay, and the token record stays kToken.
    const QJsonObject fresh{{"username", "new"}, {"token", "must-not-be-stored"}, {"stop_time", "2030-01-01"}};
    const QJsonObject freshStored{{"username", "new"}, {"stop_time", "2030-01-01"}};
    struct Case {
        const char *name;
        FakeResponse response;
        QJsonObject user;  // expected user record afterwards
        QJsonObject token; // expected token record afterwards
    } cases[] = {
        {"code 0", FakeApi::envelope(0, "ok", fresh), freshStored, kToken},
        {"code -1", FakeApi::envelope(-1, "token invalid"), {}, {}},
        {"code 1", FakeApi::envelope(1, "busy", fresh), kOldUser, kToken},
        {"code 0 without object data", FakeApi::envelope(0, "ok", "text"), kOldUser, kToken},
        {"code as text", FakeApi::json(200, QJsonObject{{"code", "0"}, {"data", fresh}}), kOldUser, kToken},
        {"status 500", FakeApi::json(500, QJsonObject{{"code", -1}}), kOldUser, kToken},
        {"html", FakeApi::text(200, "<html>", "text/html"), kOldUser, kToken},
        {"json list", FakeApi::text(200, "[0,-1]", "application/json"), kOldUser, kToken},
        {"malformed", FakeApi::text(200, "{\"code\":-1", "application/json"), kOldUser, kToken},
        {"closed", FakeApi::closeConnection(), kOldUser, kToken},
    };
    // One fake server and one settings install serve all cases; only the route and the recorded
    // requests change per case.
    FakeApi api;
    api.installSettings();
    // The store is cleared and both records are reseeded each time, so one case's outcome cannot
    // leak into the next; clearRequests makes requests().first() this case's request.
    for (const Case &c : cases) {
        Storage::store().clear();
        Storage::setData("userinfo", kOldUser);
        Storage::setData("tokeninfo", kToken);
        api.route("POST", "/api/user/userinfo", c.response);
        api.clearRequests();
        // Every bad reply, from status 500 to a closed connection, must be absorbed inside the
        // task instead of escaping as an exception.
        EXPECT_NO_THROW(runTask(isToken::isTokenInfo())) << c.name;
        EXPECT_EQ(UserInfoServer::getUserInfo(), c.user) << c.name;
        EXPECT_EQ(TokenInfo::getTokenInfo(), c.token) << c.name;
        ASSERT_GE(api.requests().size(), 1) << c.name;
        // The refresh is a POST with an empty body; the token travels only in the header, taken
        // from the stored token record.
        const FakeRequest r = api.requests().first();
        EXPECT_EQ(r.method, "POST");
        EXPECT_TRUE(r.body.isEmpty());
        EXPECT_EQ(r.header("X-tool-Token"), "tk") << c.name;
    }
}

TEST(StartupRefresh, StoresTheUserInTheOrderReceived)
{
    Storage::store().clear();
    FakeApi api;
    api.installSettings();
    // The reply is raw text so its member order is fixed; the expected stored string keeps that
    // order, minus "token", instead of the sorted order a QJsonObject would give.
    api.route("POST", "/api/user/userinfo",
              FakeApi::text(200,
                            R"({"code":0,"msg":"ok","data":{"username":"u","token":"t","id":"9",)"
                            R"("weixin_info":{"wxnickname":"w","id":"3"},"country":"c"}})",
                            "application/json"));
    runTask(isToken::isTokenInfo());
    EXPECT_EQ(Storage::store().value("userinfo").toString(),
              R"({"username":"u","id":"9","weixin_info":{"wxnickname":"w","id":"3"},"country":"c"})");
}

TEST(StartupRefresh, NoServerChangesNothing)
{
    SilentListener silent; // accepts, never speaks TLS: the connect limit ends it
    AppSettings s = AppSettings::current();
    // The base URL points at a listener that accepts connections but never completes TLS, so the
    // refresh can only end by failing.
    s.apiBaseUrl = QStringLiteral("https://127.0.0.1:%1/api/").arg(silent.port());
    Override settings(AppSettings::seam(), s);
    HttpsClient refresh; // hands the base URL to the shared client
    Storage::store().clear();
    Storage::setData("userinfo", kOldUser);
    Storage::setData("tokeninfo", kToken);
    // The ten-second bound keeps a hung refresh from stalling the suite; both records must be
    // untouched afterwards.
    EXPECT_NO_THROW(runTask(isToken::isTokenInfo(), std::chrono::seconds(10)));
    EXPECT_EQ(UserInfoServer::getUserInfo(), kOldUser);
    EXPECT_EQ(TokenInfo::getTokenInfo(), kToken);
}

TEST(StartupRefresh, WithoutATokenNoHeaderIsSent)
{
    Storage::store().clear();
    FakeApi api;
    api.installSettings();
    api.route("POST", "/api/user/userinfo", FakeApi::envelope(-1, "no token"));
    // Only the user record is seeded, so no token header is sent; the -1 answer then empties the
    // user record, and the login state turns false with it.
    Storage::setData("userinfo", kOldUser);
    runTask(isToken::isTokenInfo());
    ASSERT_EQ(api.requests().size(), 1);
    EXPECT_FALSE(api.requests().first().hasHeader("X-tool-Token"));
    EXPECT_TRUE(UserInfoServer::getUserInfo().isEmpty());
    EXPECT_FALSE(UserInfoServer::getUserLoginState());
}
