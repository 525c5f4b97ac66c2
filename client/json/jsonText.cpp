#include "jsonText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

namespace mirel::jsonText {

QByteArray encode(const QJsonValue &value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    const QJsonValue v = value.isUndefined() ? QJsonValue(QJsonValue::Null) : value;
    const QByteArray wrapped = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

std::optional<QJsonValue> decode(const QByteArray &text)
{
    // Wrapping in a list lets the parser take a bare scalar; a text holding
    // more than one value ("1,2") gives a list of two and is refused.
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson("[" + text + "]", &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    const QJsonArray list = doc.array();
    if (list.size() != 1)
        return std::nullopt;
    return list.at(0);
}

bool isInteger(const QJsonValue &value)
{
    return value.isDouble() && value.toVariant().typeId() == QMetaType::LongLong;
}

} // namespace mirel::jsonText
