/*
 * Turns the line-list reply into a code, a message and a list of Line records, and back. Both
 * fromJson overloads only check that the reply is an object, then pass its map to fromMap. fromMap
 * reads the header keys and each element of "data". Line fields, code and port stay absent when
 * missing or null.
 */
#include "line_server_model.h"

#include <QJsonArray>

#include <limits>

namespace mirel {

using namespace jsonFields;

namespace {

std::optional<int> optionalInt32(const JsonMap &map, const QString &key)
{
    const std::optional<qint64> n = optionalInt(map, key);
    // A number that fits qint64 but not int, such as 3000000000, is rejected here rather than
    // truncated by the cast below.
    if (n && (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()))
        throw JsonTypeError(QStringLiteral("\"%1\" is beyond an int").arg(key).toStdString());
    return n ? std::optional<int>(int(*n)) : std::nullopt;
}

} // namespace

Line Line::fromJson(const JsonMap &map)
{
    Line l;
    l.lineAddress = optionalText(map, QStringLiteral("line_ip"));
    l.port = optionalInt32(map, QStringLiteral("port"));
    l.dns = optionalText(map, QStringLiteral("dns"));
    return l;
}

QJsonObject Line::toJson() const
{
    return {{"line_ip", orNull(lineAddress)}, {"port", orNull(port)}, {"dns", orNull(dns)}};
}

LineServerModel LineServerModel::fromMap(const JsonMap &map)
{
    LineServerModel m;
    m.code = optionalInt32(map, QStringLiteral("code"));
    m.msg = optionalText(map, QStringLiteral("msg"));
    // When objectList yields nothing, the reply is rejected as a whole, so no partial line list is
    // ever returned.
    const std::optional<QList<JsonMap>> lines = map.objectList(QStringLiteral("data"));
    if (!lines)
        throw JsonTypeError("the line list's \"data\" is not a list of objects");
    for (const JsonMap &line : *lines)
        m.data.append(Line::fromJson(line));
    return m;
}

LineServerModel LineServerModel::fromJson(const QJsonValue &reply)
{
    if (!reply.isObject())
        throw JsonTypeError("the line list is not a JSON object");
    return fromMap(JsonMap(reply.toObject()));
}

LineServerModel LineServerModel::fromJson(const JsonBody &reply)
{
    const std::optional<JsonMap> map = reply.map();
    if (!map)
        throw JsonTypeError("the line list is not a JSON object");
    return fromMap(*map);
}

QJsonObject LineServerModel::toJson() const
{
    QJsonArray lines;
    for (const Line &l : data)
        lines.append(l.toJson());
    // "data" is always written, as an empty array when there are no lines.
    return {{"code", orNull(code)}, {"msg", orNull(msg)}, {"data", lines}};
}

} // namespace mirel
