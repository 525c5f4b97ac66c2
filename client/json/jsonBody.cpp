#include "json/jsonBody.h"

#include "json/jsonText.h"

#include <QJsonObject>

namespace mirel {

JsonBody::JsonBody(const QJsonValue &value, QByteArray text)
    : QJsonValue(value)
    , text_(std::move(text))
{
}

std::optional<JsonBody> JsonBody::fromText(const QByteArray &text)
{
    auto value = jsonText::decode(text);
    if (!value)
        return std::nullopt;
    return JsonBody(*value, text);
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
