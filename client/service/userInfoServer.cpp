/*
 * Reads and writes the stored user record under storageKeys::userinfo. Reads fall back to an empty
 * object, and the model read to nothing for an empty or mistyped record. The writer drops "token"
 * before storing.
 */
#include "userInfoServer.h"

#include "storage.h"
#include "service/storageKeys.h"

#include <QCoroTimer>

namespace mirel {

QJsonObject UserInfoServer::getUserInfo()
{
    const auto v = Storage::getData(storageKeys::userinfo);
    return v && v->isObject() ? v->toObject() : QJsonObject();
}

std::optional<UserInfoModel> UserInfoServer::getUserModel()
{
    const QJsonObject map = getUserInfo();
    if (map.isEmpty())
        return std::nullopt;
    try {
        return UserInfoModel::fromJson(map);
    } catch (const JsonTypeError &) {
        return std::nullopt;
    }
}

QCoro::Task<std::optional<UserInfoModel>> UserInfoServer::getUserModelLater()
{
    // A zero-length sleep resumes on a later event-loop pass, after the caller's current work.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    co_return getUserModel();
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

void UserInfoServer::setUserInfo(const JsonMap &user)
{
    JsonMap stored = user;
    stored.remove(QStringLiteral("token"));
    Storage::removeData(storageKeys::userinfo);
    Storage::setData(storageKeys::userinfo, stored);
}

} // namespace mirel
