#pragma once
// The line list: one line server, and the reply of "/user/line/group/list".

#include "json/jsonBody.h"
#include "json/jsonFields.h" // JsonTypeError
#include "json/jsonMap.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace mirel {

class Line {
public:
    std::optional<QString> lineAddress; // "line_ip"; absent: no line chosen yet
    std::optional<int> port;            // "port": TCP port of the line-server exchange
    std::optional<QString> dns;         // "dns": a wg-quick DNS value

    // A missing or null key leaves the field absent; any other type than the
    // field's throws JsonTypeError, a port written 7000.0 among them.
    static Line fromJson(const JsonMap &map);
    // The three keys, absent fields as null.
    QJsonObject toJson() const;

    bool operator==(const Line &) const = default;
};

class LineServerModel {
public:
    std::optional<int> code;
    std::optional<QString> msg;
    QList<Line> data;

    // "data" must be a list of objects; anything else throws JsonTypeError.
    static LineServerModel fromJson(const QJsonValue &reply);
    // The same from a body as received, whose text tells integers from reals.
    static LineServerModel fromJson(const JsonBody &reply);
    // The same from the reply's map.
    static LineServerModel fromMap(const JsonMap &reply);
    QJsonObject toJson() const;
};

} // namespace mirel
