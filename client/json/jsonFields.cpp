/*
 * Reads typed values from a JsonMap, turning a wrong type into a JsonTypeError whose message names
 * the key and the kind expected. The optional readers return nothing for a missing or null key and
 * otherwise defer to the required ones, so a present value of the wrong type still throws. Integer
 * checks go through JsonMap::isInteger, so a number written 3.0 is refused.
 */
#include "json/jsonFields.h"

#include "json/jsonText.h"

#include <QJsonObject>

namespace mirel::jsonFields {

namespace {
[[noreturn]] void typeError(const QString &key, const char *what)
{
    // For key "price" and "an integer", the message reads "price" is not an integer, with the key
    // in quotes.
    throw JsonTypeError(QStringLiteral("\"%1\" is not %2").arg(key, QLatin1String(what)).toStdString());
}

bool absent(const QJsonValue &v)
{
    // JsonMap::value gives undefined for a missing key, so both missing and null count as absent.
    return v.isUndefined() || v.isNull();
}
} // namespace

std::optional<QString> optionalText(const JsonMap &map, const QString &key)
{
    if (absent(map.value(key)))
        return std::nullopt;
    return requiredText(map, key);
}

std::optional<qint64> optionalInt(const JsonMap &map, const QString &key)
{
    if (absent(map.value(key)))
        return std::nullopt;
    return requiredInt(map, key);
}

QString requiredText(const JsonMap &map, const QString &key)
{
    const QJsonValue v = map.value(key);
    if (!v.isString())
        typeError(key, "a text");
    return v.toString();
}

qint64 requiredInt(const JsonMap &map, const QString &key)
{
    if (!map.isInteger(key))
        typeError(key, "an integer");
    return map.value(key).toInteger();
}

JsonMap requiredObject(const JsonMap &map, const QString &key)
{
    std::optional<JsonMap> object = map.object(key);
    if (!object)
        typeError(key, "an object");
    return std::move(*object);
}

std::optional<QString> zhCnName(const QString &nameJson)
{
    const std::optional<QJsonValue> decoded = jsonText::decode(nameJson.toUtf8());
    // A name that is not JSON text, or whose value is not an object, gives nothing instead of
    // throwing.
    if (!decoded || !decoded->isObject())
        return std::nullopt;
    const QJsonValue entry = decoded->toObject().value(QStringLiteral("zh_CN"));
    if (!entry.isString())
        return std::nullopt;
    return entry.toString();
}

} // namespace mirel::jsonFields
