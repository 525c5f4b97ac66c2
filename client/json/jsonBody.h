#pragma once
// A body as received: its JSON value, or a text body as a string. It also
// keeps the body's text, so that a record can be read and stored in the
// order it came in.

#include "json/jsonMap.h"

#include <QByteArray>
#include <QJsonValue>

#include <memory>
#include <optional>

namespace mirel {

class JsonBody : public QJsonValue {
public:
    JsonBody(const QJsonValue &value = QJsonValue(), QByteArray text = {});
    // A JSON text read once, for its value and its order together; nothing
    // when it is not exactly one JSON value.
    static std::optional<JsonBody> fromText(const QByteArray &text);
    // The body as received (UTF-8, malformed sequences replaced).
    const QByteArray &text() const { return text_; }
    // The body as an object in its order as received; nothing when it is not one.
    std::optional<JsonMap> map() const;

private:
    QByteArray text_;
    // The object in order, when the body was read by fromText.
    std::shared_ptr<const JsonMap> map_;
};

} // namespace mirel
