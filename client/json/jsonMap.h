#pragma once
// A JSON object that keeps its keys in order. QJsonObject sorts them, but the
// API's request bodies and the stored records have an order of their own:
// bodies as written here, records as the server sent them.

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

#include <initializer_list>
#include <optional>

namespace mirel {

class JsonMap {
public:
    using Member = QPair<QString, QJsonValue>;

    JsonMap() = default;
    // {{"username", phone}, {"temp", template}}: the members in the order given;
    // a repeated key keeps its first place and takes the later value.
    JsonMap(std::initializer_list<Member> members);
    // The object's members in its own (sorted) order.
    JsonMap(const QJsonObject &object);

    // The members of a JSON object text in the order written, nested objects
    // and lists kept as written too; nothing when the text is not one object.
    static std::optional<JsonMap> fromText(const QByteArray &text);

    bool isEmpty() const { return members_.isEmpty(); }
    qsizetype size() const { return members_.size(); }
    bool contains(const QString &key) const;
    QStringList keys() const;
    // Undefined when the key is missing.
    QJsonValue value(const QString &key) const;
    // A member that is an object, with its order as received; nothing otherwise.
    std::optional<JsonMap> object(const QString &key) const;
    // A member list whose items are all objects, each in its order as received;
    // nothing when the member is missing, not a list, or holds anything else.
    std::optional<QList<JsonMap>> objectList(const QString &key) const;
    // A number written as an integer. The parser reads 7000.0 as 7000, so only
    // the text as received tells them apart; a value set here is judged by type.
    bool isInteger(const QString &key) const;
    QList<Member> members() const;

    // Replaces the value in place, or appends the member.
    void insert(const QString &key, const QJsonValue &value);
    void remove(const QString &key);

    QJsonObject toObject() const;
    // Compact JSON text, members in order.
    QByteArray toJson() const;

    bool operator==(const JsonMap &other) const;

private:
    struct Entry {
        QString key;
        QJsonValue value;
        QByteArray text; // the value's compact text as received, when it came from a text
    };
    qsizetype indexOf(const QString &key) const;
    void append(Entry entry);
    QList<Entry> members_;
    // Where each key sits in members_: look-ups stay constant, so a reply of
    // many keys reads in linear time.
    QHash<QString, qsizetype> index_;
};

} // namespace mirel
