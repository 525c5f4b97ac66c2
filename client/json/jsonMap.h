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
#include <memory>
#include <optional>

namespace mirel {

struct JsonRead;

namespace jsonMapDetail {
// What a value read from a text keeps besides its QJsonValue: an object in
// its order, a list's objects in theirs.
struct Nested;
struct Entry {
    QString key;
    QJsonValue value;
    // Where the value stands in its map's source, when it came from a text.
    qsizetype begin = -1;
    qsizetype end = -1;
    bool integer = false; // a number written without fraction or exponent
    std::shared_ptr<const Nested> nested;
};
} // namespace jsonMapDetail

} // namespace mirel

// Entries move in memory as they are: a reply of many keys grows its list
// without copying each one.
Q_DECLARE_TYPEINFO(mirel::jsonMapDetail::Entry, Q_RELOCATABLE_TYPE);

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
    // One reading of any JSON text: its value, and when it is an object, that
    // object in order. Nothing when the text is not exactly one JSON value.
    // The text is read once; what it says is judged as the JSON parser would.
    static std::optional<JsonRead> read(const QByteArray &text);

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
    friend class JsonReader;
    using Nested = jsonMapDetail::Nested;
    using Entry = jsonMapDetail::Entry;
    qsizetype indexOf(const QString &key) const;
    void append(Entry entry);
    void reindex() const;
    QList<Entry> members_;
    // Where each key sits in members_, for maps of more than a few keys,
    // made at the first look-up: look-ups stay constant.
    mutable QHash<QString, qsizetype> index_;
    // The text the members were read from, shared by every map of one reading.
    QByteArray source_;
};

// What JsonMap::read makes of a text.
struct JsonRead {
    QJsonValue value;
    std::optional<JsonMap> map; // the value in order, when it is an object
};

} // namespace mirel
