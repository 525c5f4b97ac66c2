#include "line_server_model.h"

#include "userinfo_model.h"

#include <QJsonArray>

#include <cmath>
#include <limits>

namespace mirel {

namespace {

[[noreturn]] void mistyped(const QString &key)
{
    throw JsonTypeError(QStringLiteral("\"%1\" has the wrong type").arg(key).toStdString());
}

std::optional<QString> optText(const QJsonObject &map, const QString &key)
{
    const QJsonValue v = map.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        mistyped(key);
    return v.toString();
}

std::optional<int> optInt(const QJsonObject &map, const QString &key)
{
    const QJsonValue v = map.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isDouble())
        mistyped(key);
    const double d = v.toDouble();
    if (d != std::trunc(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
        mistyped(key);
    return int(d);
}

template <typename T>
QJsonValue orNull(const std::optional<T> &v)
{
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

} // namespace

Line Line::fromJson(const QJsonObject &map)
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
    const QJsonObject map = reply.toObject();
    LineServerModel m;
    m.code = optInt(map, QStringLiteral("code"));
    m.msg = optText(map, QStringLiteral("msg"));
    const QJsonValue data = map.value(QStringLiteral("data"));
    if (!data.isArray())
        throw JsonTypeError("the line list's \"data\" is not a list");
    for (const QJsonValue &item : data.toArray()) {
        if (!item.isObject())
            throw JsonTypeError("a line of the line list is not an object");
        m.data.append(Line::fromJson(item.toObject()));
    }
    return m;
}

QJsonObject LineServerModel::toJson() const
{
    QJsonArray lines;
    for (const Line &l : data)
        lines.append(l.toJson());
    return {{"code", orNull(code)}, {"msg", orNull(msg)}, {"data", lines}};
}

} // namespace mirel
