/*
 * Reads and writes the account record and its weixin_info binding. fromJson reads each key with
 * the typed optional readers, so a missing or null key leaves its field absent. toJson writes
 * every key, with absent ones as null. toJsonText writes the same values as compact text in the
 * order keys() lists, nesting the binding's own ordered text, because a QJsonObject keeps its keys
 * sorted rather than in the record's order.
 */
#include "userinfo_model.h"

#include "json/jsonFields.h"
#include "json/jsonText.h"

#include <QJsonValue>


namespace mirel {

using namespace jsonFields;

namespace {

// Each key in the list is written in order as its encoded name, a colon and its encoded value. A
// comma goes before every entry but the first, which is detected by the output still being just
// "{".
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
    // Being static, the list is built once, and the reference returned stays valid for every
    // caller.
    static const QStringList k{"id", "openid", "wxnickname", "headimgurl"};
    return k;
}

WeixinInfo WeixinInfo::fromJson(const QJsonObject &object)
{
    const JsonMap map(object);
    WeixinInfo w;
    w.id = optionalText(map, "id");
    w.openid = optionalText(map, "openid");
    w.wxnickname = optionalText(map, "wxnickname");
    w.headimgurl = optionalText(map, "headimgurl");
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
    // This order decides the order of toJsonText; a key written by toJson but not listed here is
    // left out of the text.
    static const QStringList k{"id",        "username",      "nickname",  "moblie",      "sole_num",
                               "email",     "connection",    "loginip",   "country",     "user_group_id",
                               "stop_time", "expire_time",   "token",     "weixin_info"};
    return k;
}

UserInfoModel UserInfoModel::fromJson(const QJsonObject &object)
{
    const JsonMap map(object);
    UserInfoModel u;
    u.id = optionalText(map, "id");
    u.username = optionalText(map, "username");
    u.nickname = optionalText(map, "nickname");
    u.moblie = optionalText(map, "moblie");
    u.soleNum = optionalText(map, "sole_num");
    u.email = optionalText(map, "email");
    u.connection = optionalInt(map, "connection");
    u.loginip = optionalText(map, "loginip");
    u.country = optionalText(map, "country");
    u.userGroupId = optionalText(map, "user_group_id");
    u.stopTime = optionalText(map, "stop_time");
    u.expireTime = optionalText(map, "expire_time");
    u.token = optionalText(map, "token");
    // "weixin_info" is checked by hand because it is an object: an object is read, a missing or
    // null value leaves the binding absent, and anything else throws.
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
                       {"connection", orNull(connection)},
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
        // The binding goes through its own toJsonText so its keys keep their order too; when it is
        // absent, the map's null is encoded instead.
        out += (k == QLatin1String("weixin_info") && weixinInfo) ? weixinInfo->toJsonText()
                                                                  : jsonText::encode(map.value(k));
    }
    return out + '}';
}

} // namespace mirel
