#pragma once
// Typed reads of a record's keys, the one reader every record uses. An
// integer is a number written without fraction or exponent: 3.0 or 3.5 is
// not one (for a map read from text, as written; otherwise by the parser's type).

#include "json/jsonMap.h"

#include <QJsonValue>
#include <QString>

#include <optional>
#include <stdexcept>

namespace mirel {

// A record key holding a value of the wrong JSON type.
class JsonTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace jsonFields {

// Missing or null: nothing; another type than the one asked for throws.
std::optional<QString> optionalText(const JsonMap &map, const QString &key);
std::optional<qint64> optionalInt(const JsonMap &map, const QString &key);
// Missing, null or another type throws.
QString requiredText(const JsonMap &map, const QString &key);
qint64 requiredInt(const JsonMap &map, const QString &key);
JsonMap requiredObject(const JsonMap &map, const QString &key);

// The value, absent as null.
template <typename T>
QJsonValue orNull(const std::optional<T> &v)
{
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

// The "zh_CN" entry of a name that is JSON text of an object, when that
// entry is a text; nothing otherwise.
std::optional<QString> zhCnName(const QString &nameJson);

} // namespace jsonFields
} // namespace mirel
