/*
 * Reads one key of a record with its type checked, and writes optional values back with absence as
 * JSON null. A mismatch throws JsonTypeError naming the key. The optional readers treat missing
 * and null alike as nothing, while the required readers reject both. Integers are told apart from
 * reals by the variant type the parsed value carries.
 */
#include "models/jsonFields.h"

#include "service/jsonText.h"

#include <QJsonValue>

namespace mirel::jsonFields {

namespace {
bool isInteger(const QJsonValue &v)
{
    // A value parsed from a literal with a fraction, such as 3.5, holds a double and fails here
    // even though it is a JSON number.
    return v.isDouble() && v.toVariant().typeId() == QMetaType::LongLong;
}

[[noreturn]] void typeError(const QString &key, const char *what)
{
    // The message quotes the key, for example "port" is not an integer.
    throw JsonTypeError(QStringLiteral("\"%1\" is not %2").arg(key, QLatin1String(what)).toStdString());
}
} // namespace

std::optional<QString> optionalText(const QJsonObject &map, const QString &key)
{
    const QJsonValue v = map.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        typeError(key, "a text");
    return v.toString();
}

std::optional<qint64> optionalInt(const QJsonObject &map, const QString &key)
{
    const QJsonValue v = map.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!isInteger(v))
        typeError(key, "an integer");
    return v.toInteger();
}

QString requiredText(const QJsonObject &map, const QString &key)
{
    const QJsonValue v = map.value(key);
    if (!v.isString())
        typeError(key, "a text");
    return v.toString();
}

qint64 requiredInt(const QJsonObject &map, const QString &key)
{
    const QJsonValue v = map.value(key);
    if (!isInteger(v))
        typeError(key, "an integer");
    return v.toInteger();
}

QJsonObject requiredObject(const QJsonObject &map, const QString &key)
{
    const QJsonValue v = map.value(key);
    if (!v.isObject())
        typeError(key, "an object");
    return v.toObject();
}

QJsonValue orNull(const std::optional<QString> &v)
{
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

QJsonValue orNull(const std::optional<qint64> &v)
{
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

// Every failure yields nothing rather than throwing: text that does not decode, a decoded array,
// or a "zh_CN" that is not a text.
std::optional<QString> zhCnName(const QString &nameJson)
{
    const std::optional<QJsonValue> decoded = jsonText::decode(nameJson.toUtf8());
    if (!decoded || !decoded->isObject())
        return std::nullopt;
    const QJsonValue entry = decoded->toObject().value(QStringLiteral("zh_CN"));
    if (!entry.isString())
        return std::nullopt;
    return entry.toString();
}

} // namespace mirel::jsonFields
