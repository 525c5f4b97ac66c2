#pragma once
// JSON text of any value, scalars included (QJsonDocument takes only objects
// and arrays).

#include <QByteArray>
#include <QJsonValue>

#include <optional>

namespace mirel::jsonText {

// Compact JSON text of the value; an undefined value is written as null.
QByteArray encode(const QJsonValue &value);
// The value of a JSON text, or nothing when it is not exactly one JSON value.
std::optional<QJsonValue> decode(const QByteArray &text);
// A number written without fraction or exponent ("3", not "3.0"): the parser
// keeps those as integers.
bool isInteger(const QJsonValue &value);

} // namespace mirel::jsonText
