#pragma once

#include <QJsonObject>

namespace mirel {

class TokenInfo {
public:
    // The stored token record {"token", "expire_time"}, or an empty object.
    static QJsonObject getTokenInfo();
    static void delToken();
};

} // namespace mirel
