#include "json/jsonBody.h"

#include <QJsonObject>

namespace mirel {

JsonBody::JsonBody(const QJsonValue &value, QByteArray text)
    : QJsonValue(value)
    , text_(std::move(text))
{
}

std::optional<JsonBody> JsonBody::fromText(const QByteArray &text)
{
    std::optional<JsonRead> read = JsonMap::read(text);
    if (!read)
        return std::nullopt;
    JsonBody body(read->value, text);
    if (read->map)
        body.map_ = std::make_shared<const JsonMap>(std::move(*read->map));
    return body;
}

std::optional<JsonMap> JsonBody::map() const
{
    if (!isObject())
        return std::nullopt;
    if (map_)
        return *map_;
    // A body made in the program rather than received has no text to keep.
    if (text_.isEmpty())
        return JsonMap(toObject());
    return JsonMap::fromText(text_);
}

} // namespace mirel
