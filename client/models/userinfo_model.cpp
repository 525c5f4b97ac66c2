#include "userinfo_model.h"

#include "service/jsonText.h"

#include <QJsonValue>


namespace mirel {

namespace {

std::optional<QString> textField(const QJsonObject &map, const QString &key)
{
    const QJsonValue v = map.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        throw JsonTypeError(QStringLiteral("\"%1\" is not a text").arg(key).toStdString());
    return v.toString();
}

std::optional<qint64> intField(const QJsonObject &map, const QString &key)
{
    const QJsonValue v = map.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (jsonText::isInteger(v))
        return v.toInteger();
    throw JsonTypeError(QStringLiteral("\"%1\" is not an integer").arg(key).toStdString());
}

QJsonValue orNull(const std::optional<QString> &v)
{
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

QByteArray orderedText(const QStringList &keys, const QJsonObject &map)
{
    QByteArray out("{");
    for (const QString &k : keys) {
        if (out.size() > 1)
            out += ',';
        out += jsonText::encode(QJsonValue(k)) + ':' + jsonText::encode(map.value(k));
    }
    return out + '}';
}

} // namespace

const QStringList &WeixinInfo::keys()
{
    static const QStringList k{"id", "openid", "wxnickname", "headimgurl"};
    return k;
}

WeixinInfo WeixinInfo::fromJson(const QJsonObject &map)
{
    WeixinInfo w;
    w.id = textField(map, "id");
    w.openid = textField(map, "openid");
    w.wxnickname = textField(map, "wxnickname");
    w.headimgurl = textField(map, "headimgurl");
    return w;
}

QJsonObject WeixinInfo::toJson() const
{
    return QJsonObject{{"id", orNull(id)},
                       {"openid", orNull(openid)},
                       {"wxnickname", orNull(wxnickname)},
                       {"headimgurl", orNull(headimgurl)}};
}

QByteArray WeixinInfo::toJsonText() const
{
    return orderedText(keys(), toJson());
}

const QStringList &UserInfoModel::keys()
{
    static const QStringList k{"id",        "username",      "nickname",  "moblie",      "sole_num",
                               "email",     "connection",    "loginip",   "country",     "user_group_id",
                               "stop_time", "expire_time",   "token",     "weixin_info"};
    return k;
}

UserInfoModel UserInfoModel::fromJson(const QJsonObject &map)
{
    UserInfoModel u;
    u.id = textField(map, "id");
    u.username = textField(map, "username");
    u.nickname = textField(map, "nickname");
    u.moblie = textField(map, "moblie");
    u.soleNum = textField(map, "sole_num");
    u.email = textField(map, "email");
    u.connection = intField(map, "connection");
    u.loginip = textField(map, "loginip");
    u.country = textField(map, "country");
    u.userGroupId = textField(map, "user_group_id");
    u.stopTime = textField(map, "stop_time");
    u.expireTime = textField(map, "expire_time");
    u.token = textField(map, "token");
    const QJsonValue wx = map.value("weixin_info");
    if (wx.isObject())
        u.weixinInfo = WeixinInfo::fromJson(wx.toObject());
    else if (!wx.isUndefined() && !wx.isNull())
        throw JsonTypeError("\"weixin_info\" is not an object");
    return u;
}

QJsonObject UserInfoModel::toJson() const
{
    return QJsonObject{{"id", orNull(id)},
                       {"username", orNull(username)},
                       {"nickname", orNull(nickname)},
                       {"moblie", orNull(moblie)},
                       {"sole_num", orNull(soleNum)},
                       {"email", orNull(email)},
                       {"connection", connection ? QJsonValue(*connection) : QJsonValue(QJsonValue::Null)},
                       {"loginip", orNull(loginip)},
                       {"country", orNull(country)},
                       {"user_group_id", orNull(userGroupId)},
                       {"stop_time", orNull(stopTime)},
                       {"expire_time", orNull(expireTime)},
                       {"token", orNull(token)},
                       {"weixin_info", weixinInfo ? QJsonValue(weixinInfo->toJson()) : QJsonValue(QJsonValue::Null)}};
}

QByteArray UserInfoModel::toJsonText() const
{
    QByteArray out("{");
    const QJsonObject map = toJson();
    for (const QString &k : keys()) {
        if (out.size() > 1)
            out += ',';
        out += jsonText::encode(QJsonValue(k)) + ':';
        out += (k == QLatin1String("weixin_info") && weixinInfo) ? weixinInfo->toJsonText()
                                                                  : jsonText::encode(map.value(k));
    }
    return out + '}';
}

} // namespace mirel
