#pragma once

#include <QJsonObject>

namespace mirel {

class UserInfoServer {
public:
    // The stored user record, or an empty object.
    static QJsonObject getUserInfo();
    // Logged in: a non-empty record whose "username" is not "".
    static bool getUserLoginState();
};

} // namespace mirel
