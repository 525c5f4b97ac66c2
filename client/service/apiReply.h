#pragma once
// Reading the reply envelope {"code", "msg", "data"} of the service's API.

#include "service/httpsClient.h"

#include <QJsonObject>

#include <optional>

namespace mirel {

// The envelope when a reply came and its "code" is 0; nothing otherwise.
std::optional<QJsonObject> successEnvelope(const HttpReply &reply);
// Its "data" (undefined when it has none), or nothing.
std::optional<QJsonValue> successData(const HttpReply &reply);

} // namespace mirel
