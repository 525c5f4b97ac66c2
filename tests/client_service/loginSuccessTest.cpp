/*
 * Tests loginSuccess, which takes the server's user object and a message. It moves the token and
 * expiry into the token record, stores the rest as the user record replacing the old one whole,
 * navigates to /home and shows the message as a toast. Recorder serves as both Navigator and
 * Toaster and snapshots storage at navigation, which shows both records are written before the
 * page moves. SetUp seeds an earlier account's records that must not survive. The last test makes
 * the protected token write fail and expects no records, no navigation and only a failure toast.
 */
#include "service/loginSuccess.h"
#include "service/storage.h"
#include "service/tokenInfo.h"
#include "service/userInfoServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace mirel;

namespace {

// Records navigation and toasts in one list, with what storage held at each
// navigation, so the order of the steps shows.
struct Recorder : Navigator, Toaster {
    // Both kinds of call go into one list, so their relative order can be asserted.
    QStringList calls;
    // Storage as it was at the moment of navigation, read through the same readers the app uses.
    QJsonObject tokenAtGo, userAtGo;
    void go(const QString &path) override
    {
        calls << "go " + path;
        tokenAtGo = TokenInfo::getTokenInfo();
        userAtGo = UserInfoServer::getUserInfo();
    }
    void show(const QString &text) override { calls << "toast " + text; }
};

class LoginSuccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        Storage::store().clear();
        // Leftovers of an earlier account must not survive into the new records.
        Storage::setData("userinfo", QJsonObject{{"username", "old"}, {"stale", true}});
        Storage::setData("tokeninfo", QJsonObject{{"token", "old-token"}, {"expire_time", "1"}});
    }
};

// An invalid text would give an empty object; every text passed here is valid.
QJsonObject parse(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

} // namespace

TEST_F(LoginSuccess, StoresBothRecordsThenNavigatesThenToasts)
{
    // Nulls and nested members must survive; of the server's members only "token" is left out of
    // the user record, while expire_time is kept in both records.
    const QJsonObject user = parse(R"({"username":"13800138000","token":"abc","expire_time":"1700000000",
                                       "nickname":"n","weixin_info":null,"extra":{"k":[1]}})");
    Recorder r;
    loginSuccess(user, QString::fromUtf8("登录成功"), r, r);

    EXPECT_EQ(r.calls, (QStringList{"go /home", QString::fromUtf8("toast 登录成功")}));
    const QJsonObject token{{"token", "abc"}, {"expire_time", "1700000000"}};
    const QJsonObject stored = parse(R"({"username":"13800138000","expire_time":"1700000000",
                                         "nickname":"n","weixin_info":null,"extra":{"k":[1]}})");
    EXPECT_EQ(r.tokenAtGo, token);
    // The stored user lacks "stale", so the old record was replaced, not merged.
    EXPECT_EQ(r.userAtGo, stored);
    EXPECT_EQ(TokenInfo::getTokenInfo(), token);
    EXPECT_EQ(UserInfoServer::getUserInfo(), stored);
    // The raw token entry must not contain the token itself, because the token record is stored
    // protected.
    EXPECT_FALSE(Storage::store().value("tokeninfo").toString().contains("abc")) << "token stored in the clear";
    EXPECT_TRUE(UserInfoServer::getUserLoginState());
}

TEST_F(LoginSuccess, StoresTheUserObjectInItsOrder)
{
    // Given a JsonMap, the stored user text keeps the server's member order.
    const auto user = JsonMap::fromText(R"({"username":"u","token":"t","id":"1","weixin_info":{"openid":"o","id":"2"}})");
    ASSERT_TRUE(user);
    Recorder r;
    loginSuccess(*user, QString("ok"), r, r);
    EXPECT_EQ(Storage::store().value("userinfo").toString(),
              R"({"username":"u","id":"1","weixin_info":{"openid":"o","id":"2"}})");
}

TEST_F(LoginSuccess, TokenAndExpiryTakeTheirTextForm)
{
    // A missing or null token or expiry becomes the text "null"; numbers become their decimal
    // text, e.g. 1234567890123 without an exponent and 2.5 as "2.5".
    struct Case {
        const char *user;
        const char *token;
        const char *expire;
    } cases[] = {
        {R"({"token":"t1"})", "t1", "null"},
        {R"({"token":"t1","expire_time":null})", "t1", "null"},
        {R"({"token":1234567890123,"expire_time":1700000000})", "1234567890123", "1700000000"},
        {R"({"token":"null","expire_time":"2030-01-01"})", "null", "2030-01-01"},
        {R"({"expire_time":2.5})", "null", "2.5"},
    };
    for (const Case &c : cases) {
        Recorder r;
        loginSuccess(parse(c.user), QString("ok"), r, r);
        EXPECT_EQ(TokenInfo::getTokenInfo(), (QJsonObject{{"token", c.token}, {"expire_time", c.expire}})) << c.user;
        // Whatever form the token takes, it never appears in the user record.
        EXPECT_FALSE(UserInfoServer::getUserInfo().contains("token")) << c.user;
    }
}

TEST_F(LoginSuccess, MessageThatIsNotATextEndsAfterNavigation)
{
    // Null, a number and an object are not texts: navigation and storage still happen, but no
    // toast follows.
    const QJsonValue messages[] = {QJsonValue(), QJsonValue(0), QJsonValue(QJsonObject{{"a", 1}})};
    for (const QJsonValue &msg : messages) {
        Recorder r;
        loginSuccess(parse(R"({"username":"u","token":"t"})"), msg, r, r);
        EXPECT_EQ(r.calls, QStringList{"go /home"});
        EXPECT_EQ(TokenInfo::getTokenInfo().value("token").toString(), "t");
    }
    Recorder r;
    loginSuccess(parse(R"({"username":"u","token":"t"})"), QString(""), r, r);
    // An empty string still counts as a text, so an empty toast is shown.
    EXPECT_EQ(r.calls, (QStringList{"go /home", "toast "})) << "an empty text is still a text";
}

// A token that cannot be stored protected (here the user's key file is refused:
// others may read it) fails the log-in: nothing of it is stored, the page
// stays, and the toast says why, so the account never looks logged in
// without a token.
TEST_F(LoginSuccess, TokenThatCannotBeProtectedFailsTheLogIn)
{
    QTemporaryDir dir;
    const QString key = dir.filePath("dpapi-user.key");
    QFile file(key);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(32, 'k'));
    file.close();
    // Owner read/write plus read for others: a mode the key file must be refused for.
    ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    const QByteArray saved = qgetenv("MIREL_DPAPI_USER_KEY");
    // Points MIREL_DPAPI_USER_KEY at that file; the earlier value is kept to be restored.
    qputenv("MIREL_DPAPI_USER_KEY", key.toUtf8());

    const auto user = JsonMap::fromText(R"({"username":"13800138000","token":"abc","expire_time":"1"})");
    ASSERT_TRUE(user);
    Recorder r;
    const bool done = loginSuccess(*user, QString::fromUtf8("登录成功"), r, r);
    // The environment is restored right after the call, before any check, so later tests see it as
    // before.
    if (saved.isNull())
        qunsetenv("MIREL_DPAPI_USER_KEY");
    else
        qputenv("MIREL_DPAPI_USER_KEY", saved);

    EXPECT_FALSE(done);
    // The failure toast is the only call: no move to /home and no success message.
    EXPECT_EQ(r.calls, QStringList{"toast " + loginNotSavedText()}) << "no move to /home, no success toast";
    EXPECT_FALSE(Storage::store().contains("tokeninfo"));
    // The stale user record seeded in SetUp is removed as well, so no account is left looking
    // logged in.
    EXPECT_FALSE(Storage::store().contains("userinfo")) << "the earlier account's record is gone too";
    EXPECT_FALSE(UserInfoServer::getUserLoginState());

    // With the key usable again the same log-in goes through.
    Recorder again;
    // With the variable restored, the same user object logs in normally.
    EXPECT_TRUE(loginSuccess(*user, QString::fromUtf8("登录成功"), again, again));
    EXPECT_EQ(again.calls, (QStringList{"go /home", QString::fromUtf8("toast 登录成功")}));
    EXPECT_EQ(TokenInfo::getTokenInfo().value("token").toString(), "abc");
}
