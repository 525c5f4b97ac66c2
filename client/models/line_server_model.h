#pragma once
// The line list: one line server, and the reply of "/user/line/group/list".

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
    // field's throws JsonTypeError.
    static Line fromJson(const QJsonObject &map);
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
    QJsonObject toJson() const;
};

} // namespace mirel
