#pragma once

#include "models/userinfo_model.h"
#include "json/jsonMap.h"

#include <QCoroTask>
#include <QJsonObject>

#include <optional>

namespace mirel {

class UserInfoServer {
public:
    // The stored user record, or an empty object.
    static QJsonObject getUserInfo();
    // The stored record read as a model; nothing when none is stored, it is
    // empty or it does not read.
    static std::optional<UserInfoModel> getUserModel();
    // The same, read from the event loop: a page built before it shows the
    // empty record first. The caller checks that it still exists.
    static QCoro::Task<std::optional<UserInfoModel>> getUserModelLater();
    // Logged in: a non-empty record whose "username" is not "".
    static bool getUserLoginState();
    // The one writer of the record: replaces it with user as received, in its
    // order, less its "token" key (the token lives only in the token record).
    static void setUserInfo(const JsonMap &user);
};

} // namespace mirel
