/*
 * Treats an API reply as a success only when it is a JSON object whose "code" is the number 0;
 * successData then gives that object's "data" value.
 */
#include "service/apiReply.h"

namespace mirel {

std::optional<QJsonObject> successEnvelope(const HttpReply &reply)
{
    if (!reply || !reply->isObject())
        return std::nullopt;
    const QJsonObject envelope = reply->toObject();
    const QJsonValue code = envelope.value(QStringLiteral("code"));
    // A missing code, or a string "0", counts as failure.
    if (!code.isDouble() || code.toDouble() != 0)
        return std::nullopt;
    return envelope;
}

std::optional<QJsonValue> successData(const HttpReply &reply)
{
    const std::optional<QJsonObject> envelope = successEnvelope(reply);
    if (!envelope)
        return std::nullopt;
    return envelope->value(QStringLiteral("data"));
}

} // namespace mirel
