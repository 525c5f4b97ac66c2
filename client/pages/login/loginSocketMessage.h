#pragma once
// What the server pushes on a login socket, read apart from the socket.

#include "json/jsonMap.h"

#include <QString>

namespace mirel {

// What one message of a login socket asks for; no side effects, so that any
// text may be fed to it.
struct LoginSocketMessage {
    enum class Kind {
        dropped,      // not a JSON object, or its "data" holds no JSON object text
        empty,        // the empty text
        loginSuccess, // user holds the user object, in its order as sent
        loginFailure,
        other,        // any other "type"
    };
    Kind kind = Kind::dropped;
    JsonMap user;
};
LoginSocketMessage parseLoginSocketMessage(const QString &message);

} // namespace mirel
