#include "line_server_model.h"

#include "userinfo_model.h"
#include "service/httpsClient.h"

#include <QJsonArray>

#include <limits>

namespace mirel {

namespace {

[[noreturn]] void mistyped(const QString &key)
{
    throw JsonTypeError(QStringLiteral("\"%1\" has the wrong type").arg(key).toStdString());
}

std::optional<QString> optText(const JsonMap &map, const QString &key)
{
    const QJsonValue v = map.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        mistyped(key);
    return v.toString();
}

std::optional<int> optInt(const JsonMap &map, const QString &key)
{
    const QJsonValue v = map.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!map.isInteger(key))
        mistyped(key);
    const qint64 n = v.toInteger();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        mistyped(key);
    return int(n);
}

LineServerModel fromMap(const JsonMap &map)
{
    LineServerModel m;
    m.code = optInt(map, QStringLiteral("code"));
    m.msg = optText(map, QStringLiteral("msg"));
    const std::optional<QList<JsonMap>> lines = map.objectList(QStringLiteral("data"));
    if (!lines)
        throw JsonTypeError("the line list's \"data\" is not a list of objects");
    for (const JsonMap &line : *lines)
        m.data.append(Line::fromJson(line));
    return m;
}

template <typename T>
QJsonValue orNull(const std::optional<T> &v)
{
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

} // namespace

Line Line::fromJson(const JsonMap &map)
{
    Line l;
    l.lineAddress = optText(map, QStringLiteral("line_ip"));
    l.port = optInt(map, QStringLiteral("port"));
    l.dns = optText(map, QStringLiteral("dns"));
    return l;
}

QJsonObject Line::toJson() const
{
    return {{"line_ip", orNull(lineAddress)}, {"port", orNull(port)}, {"dns", orNull(dns)}};
}

LineServerModel LineServerModel::fromJson(const QJsonValue &reply)
{
    if (!reply.isObject())
        throw JsonTypeError("the line list is not a JSON object");
    return fromMap(JsonMap(reply.toObject()));
}

LineServerModel LineServerModel::fromJson(const HttpBody &reply)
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
    return {{"code", orNull(code)}, {"msg", orNull(msg)}, {"data", lines}};
}

} // namespace mirel
