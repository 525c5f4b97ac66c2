#pragma once
// What every way of logging in does once the server has accepted it.

#include "json/jsonMap.h"
#include "navigator.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace mirel {

// Text form of a reply value for the token record: a text unchanged, a number
// in decimal, a missing or null value as "null".
QString replyValueText(const QJsonValue &value);

// The toast of a log-in whose token could not be stored protected.
QString loginNotSavedText();

// Stores the token record {"token", "expire_time"} (protected) and the user
// object without "token", goes to "/home", shows toast (the SMS and Apple
// log-ins pass the reply's "msg"; when that is not a text no toast is shown
// and the sequence ends there), then pauses 50 ms on the event loop's thread.
// The user object is stored in its order: pass the reply's own, as in
// reply->map()->object("data"), to keep the order as received.
// A token that cannot be stored protected fails the log-in: both records are
// gone (as after step one of every log-in), nothing else is stored, the page
// stays, and the toast tells the user; gives false then.
bool loginSuccess(const JsonMap &user, const QJsonValue &toast, Navigator &router, Toaster &toaster);

} // namespace mirel
