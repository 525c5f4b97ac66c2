#pragma once
// The account as the API returns it, and its WeChat binding.

#include "json/jsonFields.h" // JsonTypeError

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace mirel {

class WeixinInfo {
public:
    std::optional<QString> id;
    std::optional<QString> openid;
    std::optional<QString> wxnickname;
    std::optional<QString> headimgurl;

    // Throws JsonTypeError when a key holds anything but a text or null.
    static WeixinInfo fromJson(const QJsonObject &map);
    // Every key, absent fields as null.
    QJsonObject toJson() const;
    // toJson() as compact JSON text with the keys in the record's order.
    QByteArray toJsonText() const;
    // The keys in the record's order.
    static const QStringList &keys();
};

class UserInfoModel {
public:
    std::optional<QString> id;
    std::optional<QString> username;
    std::optional<QString> nickname;
    std::optional<QString> moblie;
    std::optional<QString> soleNum;
    std::optional<QString> email;
    std::optional<qint64> connection;
    std::optional<QString> loginip;
    std::optional<QString> country;
    std::optional<QString> userGroupId;
    std::optional<QString> stopTime;
    std::optional<QString> expireTime;
    std::optional<QString> token;
    std::optional<WeixinInfo> weixinInfo;

    // Throws JsonTypeError on a mistyped key; unknown keys are ignored.
    static UserInfoModel fromJson(const QJsonObject &map);
    // The 14 keys, absent fields as null, "weixin_info" as its map or null.
    QJsonObject toJson() const;
    QByteArray toJsonText() const;
    static const QStringList &keys();
};

} // namespace mirel
