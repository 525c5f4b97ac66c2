#pragma once
// Values that travel on the channels. Payloads are QVariants: a text, a
// number, a bool, nothing (an invalid QVariant), a list or an OrderedMap.
// Maps keep their keys in insertion order, as the peer sees them.

#include "channelError.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <initializer_list>
#include <utility>

namespace mirel::channels {

class OrderedMap {
public:
    using Entry = std::pair<QString, QVariant>;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<Entry> entries);

    // Replaces the value of an existing key in place, else appends.
    void insert(const QString &key, const QVariant &value);
    bool contains(const QString &key) const;
    QVariant value(const QString &key, const QVariant &fallback = {}) const;
    QStringList keys() const;
    const QList<Entry> &entries() const { return entries_; }
    qsizetype size() const { return entries_.size(); }
    bool isEmpty() const { return entries_.isEmpty(); }

    bool operator==(const OrderedMap &other) const { return entries_ == other.entries_; }

private:
    QList<Entry> entries_;
};

struct MethodCall {
    QString method;
    QVariant arguments;
};

// An answer or an event: a value, or an error.
struct Envelope {
    bool ok = true;
    QVariant value;
    ChannelError error;

    static Envelope success(QVariant value) { return {true, std::move(value), {}}; }
    static Envelope failure(ChannelError error) { return {false, {}, std::move(error)}; }
};

} // namespace mirel::channels

Q_DECLARE_METATYPE(mirel::channels::OrderedMap)
Q_DECLARE_METATYPE(mirel::channels::MethodCall)
Q_DECLARE_METATYPE(mirel::channels::Envelope)
