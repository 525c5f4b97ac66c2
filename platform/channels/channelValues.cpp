/*
 * Implements the insertion-ordered map as a list of pairs that each lookup scans in order, so a
 * lookup costs time in proportion to the number of keys.
 */
#include "channelValues.h"

namespace mirel::channels {

OrderedMap::OrderedMap(std::initializer_list<Entry> entries)
{
    // Repeated keys keep the first position and take the last value: {a,1},{b,2},{a,3} gives a=3
    // followed by b=2.
    for (const auto &entry : entries)
        insert(entry.first, entry.second);
}

void OrderedMap::insert(const QString &key, const QVariant &value)
{
    // A key that is already present keeps its place, so the order follows first insertion.
    for (auto &entry : entries_) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    entries_.append({key, value});
}

bool OrderedMap::contains(const QString &key) const
{
    for (const auto &entry : entries_) {
        if (entry.first == key)
            return true;
    }
    return false;
}

QVariant OrderedMap::value(const QString &key, const QVariant &fallback) const
{
    for (const auto &entry : entries_) {
        if (entry.first == key)
            return entry.second;
    }
    return fallback;
}

QStringList OrderedMap::keys() const
{
    QStringList out;
    out.reserve(entries_.size());
    for (const auto &entry : entries_)
        out.append(entry.first);
    return out;
}

} // namespace mirel::channels
