/*
 * Checks the user record's JSON conversion both ways. fromJson reads each known key and ignores
 * unknown ones. It treats a missing key and a null value alike as absent, and throws JsonTypeError
 * when a known key holds a value of another JSON type. toJson and toJsonText write all fourteen
 * keys in a fixed order, with null for absent fields. The nested WeChat object follows the same
 * rules with its four keys. A last test pins integers that a double cannot hold exactly.
 */
#include "models/userinfo_model.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace mirel;

namespace {

// Invalid text gives a null QJsonDocument, whose object() is empty; every text passed here is
// valid JSON.
QJsonObject parse(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

// Holds a value for each field, plus an unknown top-level key and an unknown WeChat key ("extra"),
// so the round trip shows that both are dropped; expire_time is given as a text, not as a number.
const char *kFullUser = R"({
  "id": "17", "username": "13800138000", "nickname": "阿明", "moblie": "13800138000",
  "sole_num": "S-9", "email": "a@b.cn", "connection": 3, "loginip": "1.2.3.4",
  "country": "中国", "user_group_id": "2", "stop_time": "2030-01-01 00:00:00",
  "expire_time": "1700000000", "token": "tok",
  "weixin_info": {"id": "w1", "openid": "o1", "wxnickname": "微信名", "headimgurl": "https://img/x.png", "extra": 1},
  "unknown_key": [1, 2]
})";

} // namespace

TEST(UserInfoModel, ReadsEveryFieldAndWritesTheFourteenKeysInOrder)
{
    const UserInfoModel u = UserInfoModel::fromJson(parse(kFullUser));
    EXPECT_EQ(u.id, "17");
    EXPECT_EQ(u.username, "13800138000");
    EXPECT_EQ(u.nickname, QString::fromUtf8("阿明"));
    EXPECT_EQ(u.moblie, "13800138000");
    EXPECT_EQ(u.soleNum, "S-9");
    EXPECT_EQ(u.email, "a@b.cn");
    EXPECT_EQ(u.connection, 3);
    EXPECT_EQ(u.loginip, "1.2.3.4");
    EXPECT_EQ(u.country, QString::fromUtf8("中国"));
    EXPECT_EQ(u.userGroupId, "2");
    EXPECT_EQ(u.stopTime, "2030-01-01 00:00:00");
    EXPECT_EQ(u.expireTime, "1700000000");
    EXPECT_EQ(u.token, "tok");
    ASSERT_TRUE(u.weixinInfo);
    EXPECT_EQ(u.weixinInfo->wxnickname, QString::fromUtf8("微信名"));
    EXPECT_EQ(u.weixinInfo->headimgurl, "https://img/x.png");

    // The compact text fixes the order: the fourteen top-level keys as listed, then weixin_info
    // with its four keys, and neither unknown key.
    EXPECT_EQ(QString::fromUtf8(u.toJsonText()),
              QString::fromUtf8(R"({"id":"17","username":"13800138000","nickname":"阿明","moblie":"13800138000",)"
                                R"("sole_num":"S-9","email":"a@b.cn","connection":3,"loginip":"1.2.3.4",)"
                                R"("country":"中国","user_group_id":"2","stop_time":"2030-01-01 00:00:00",)"
                                R"("expire_time":"1700000000","token":"tok","weixin_info":{"id":"w1","openid":"o1",)"
                                R"("wxnickname":"微信名","headimgurl":"https://img/x.png"}})"));
    // The map form holds the same values (less the unknown keys).
    QJsonObject expected = parse(kFullUser);
    expected.remove("unknown_key");
    QJsonObject wx = expected.value("weixin_info").toObject();
    wx.remove("extra");
    expected.insert("weixin_info", wx);
    EXPECT_EQ(u.toJson(), expected);
    // Reading the map form back and writing it again gives the same text, so a full record
    // survives toJson followed by fromJson unchanged.
    EXPECT_EQ(UserInfoModel::fromJson(u.toJson()).toJsonText(), u.toJsonText());
}

TEST(UserInfoModel, MissingAndNullAreAbsentAndWrittenAsNull)
{
    // Both an empty object and explicit nulls must leave the optional fields empty; a key that is
    // present with a null value is not an error.
    for (const char *text : {"{}", R"({"id":null,"connection":null,"weixin_info":null,"username":null})"}) {
        const UserInfoModel u = UserInfoModel::fromJson(parse(text));
        EXPECT_FALSE(u.id || u.username || u.connection || u.weixinInfo || u.stopTime) << text;
        const QJsonObject out = u.toJson();
        // All fourteen keys are written even when no field has a value, each one as JSON null.
        EXPECT_EQ(out.size(), 14);
        for (const QString &k : UserInfoModel::keys())
            EXPECT_TRUE(out.value(k).isNull()) << k.toStdString();
    }
    // The WeChat object alone behaves the same way: its four keys in order, all null.
    EXPECT_EQ(WeixinInfo::fromJson({}).toJsonText(), R"({"id":null,"openid":null,"wxnickname":null,"headimgurl":null})");
    EXPECT_EQ(UserInfoModel::keys().size(), 14);
}

TEST(UserInfoModel, MistypedValuesFailTheConversion)
{
    // Each text gives one known key a value of the wrong JSON type: a number where a text belongs,
    // a text, fraction or boolean for the integer connection, a non-object for weixin_info, and
    // wrong types inside it.
    const char *bad[] = {
        R"({"username": 13800138000})",
        R"({"stop_time": true})",
        R"({"user_group_id": 2})",
        R"({"token": {"t": 1}})",
        R"({"connection": "3"})",
        R"({"connection": 3.5})",
        R"({"connection": true})",
        R"({"weixin_info": "bound"})",
        R"({"weixin_info": []})",
        R"({"weixin_info": {"wxnickname": 5}})",
        R"({"weixin_info": {"headimgurl": ["x"]}})",
    };
    for (const char *text : bad) {
        EXPECT_THROW(UserInfoModel::fromJson(parse(text)), JsonTypeError) << text;
    }
    // The typing error is a runtime_error for callers that catch those.
    EXPECT_THROW(UserInfoModel::fromJson(parse(R"({"email": 1})")), std::runtime_error);
    // WeixinInfo::fromJson also throws when called on its own, not only through the outer record.
    EXPECT_THROW(WeixinInfo::fromJson(parse(R"({"openid": 1})")), JsonTypeError);
}

TEST(UserInfoModel, LargeAndNegativeConnectionCountsStayIntegers)
{
    EXPECT_EQ(UserInfoModel::fromJson(parse(R"({"connection": -2})")).connection, -2);
    // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so it comes back equal
    // only if it is read as a 64-bit integer.
    EXPECT_EQ(UserInfoModel::fromJson(parse(R"({"connection": 9007199254740993})")).connection, 9007199254740993LL);
}
