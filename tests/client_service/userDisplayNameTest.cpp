#include "models/userDisplayName.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace mirel;

TEST(UserDisplayName, FirstMatchingRuleWins)
{
    struct Case {
        const char *record;
        const char *shown;
    };
    const Case cases[] = {
        // A user name that differs from the nickname: 5, "***", last 3 (code units).
        {R"({"username":"abcdefghij","nickname":"n"})", "abcde***hij"},
        {R"({"username":"abcd","nickname":"n"})", "abcd***bcd"},
        {R"({"username":"ab","nickname":"n"})", "ab***ab"},
        {R"({"username":"13800138000"})", "13800***000"},
        {R"({"nickname":"Tom"})", "***"}, // a missing user name is "" and differs from "Tom"
        // Equal names: the WeChat nickname, then the e-mail rules.
        {R"({"username":"Tom","nickname":"Tom","weixin_info":{"wxnickname":"微信"}})", "微信"},
        {R"({"username":"Tom","nickname":"Tom","weixin_info":{"wxnickname":""},"email":"a@b.cn"})", "a@b.cn"},
        {R"({"username":"Tom","nickname":"Tom"})", "游客"},
        {R"({})", "游客"},
        {R"({"email":""})", "游客"},
        {R"({"email":"abcdefghij"})", "abcdefghij"},
        {R"({"email":"abcdefghijk"})", "abcdef***"},
    };
    for (const Case &c : cases) {
        const UserInfoModel user = UserInfoModel::fromJson(QJsonDocument::fromJson(c.record).object());
        EXPECT_EQ(userDisplayName(user), QString::fromUtf8(c.shown)) << c.record;
    }
}

TEST(UserDisplayName, CutsCountUtf16CodeUnits)
{
    // Three characters outside the BMP are six code units.
    UserInfoModel user;
    user.username = QStringLiteral("😀😀😀");
    const QString shown = userDisplayName(user);
    EXPECT_EQ(shown.size(), 11);
    EXPECT_EQ(shown.mid(5, 3), "***");
    EXPECT_EQ(shown.left(4), QStringLiteral("😀😀"));
}
