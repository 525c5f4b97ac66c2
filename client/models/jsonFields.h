#pragma once
// Typed reads of a record's keys. The parser keeps integer literals as
// integers, so "3.0" or "3.5" is not an integer here.

#include "models/userinfo_model.h" // JsonTypeError

#include <QJsonObject>
#include <QString>

#include <optional>

namespace mirel::jsonFields {

// Missing or null: nothing; another type than a text or an integer throws.
std::optional<QString> optionalText(const QJsonObject &map, const QString &key);
std::optional<qint64> optionalInt(const QJsonObject &map, const QString &key);
// Missing, null or another type throws.
QString requiredText(const QJsonObject &map, const QString &key);
qint64 requiredInt(const QJsonObject &map, const QString &key);
QJsonObject requiredObject(const QJsonObject &map, const QString &key);

// The value as a text, absent as null.
QJsonValue orNull(const std::optional<QString> &v);
QJsonValue orNull(const std::optional<qint64> &v);

// The "zh_CN" entry of a name that is JSON text of an object, when that
// entry is a text; nothing otherwise.
std::optional<QString> zhCnName(const QString &nameJson);

} // namespace mirel::jsonFields
