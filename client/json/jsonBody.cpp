#include "json/jsonBody.h"

#include <QJsonObject>

namespace mirel {

JsonBody::JsonBody(const QJsonValue &value, QByteArray text)
    : QJsonValue(value)
    , text_(std::move(text))
{
}

std::optional<JsonMap> JsonBody::map() const
{
    if (!isObject())
        return std::nullopt;
    // A body made in the program rather than received has no text to keep.
    if (text_.isEmpty())
        return JsonMap(toObject());
    return JsonMap::fromText(text_);
}

} // namespace mirel
