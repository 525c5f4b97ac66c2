#include "userInfoServer.h"

#include "storage.h"

namespace mirel {

QJsonObject UserInfoServer::getUserInfo()
{
    const auto v = Storage::getData(QStringLiteral("userinfo"));
    return v && v->isObject() ? v->toObject() : QJsonObject();
}

bool UserInfoServer::getUserLoginState()
{
    const QJsonObject user = getUserInfo();
    if (user.isEmpty())
        return false;
    // A record without "username" counts as logged in; only "" means logged out.
    const QJsonValue name = user.value(QStringLiteral("username"));
    return !(name.isString() && name.toString().isEmpty());
}

} // namespace mirel
