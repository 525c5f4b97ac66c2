#include "jsonMap.h"

#include "jsonText.h"

#include <QJsonArray>

namespace mirel {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The scanner below runs only over text that the JSON parser has accepted, so
// it needs no error paths; the bounds checks keep it safe all the same.
struct Scanner {
    const QByteArray &text;

    qsizetype skipBlanks(qsizetype i) const
    {
        while (i < text.size() && isBlank(text.at(i)))
            ++i;
        return i;
    }

    // i is at an opening quote; gives the index after the closing one.
    qsizetype stringEnd(qsizetype i) const
    {
        for (++i; i < text.size(); ++i) {
            if (text.at(i) == '\\')
                ++i;
            else if (text.at(i) == '"')
                return i + 1;
        }
        return text.size();
    }

    qsizetype valueEnd(qsizetype i) const
    {
        if (i >= text.size())
            return i;
        const char c = text.at(i);
        if (c == '"')
            return stringEnd(i);
        if (c == '{' || c == '[') {
            int depth = 0;
            while (i < text.size()) {
                const char d = text.at(i);
                if (d == '"') {
                    i = stringEnd(i);
                    continue;
                }
                if (d == '{' || d == '[')
                    ++depth;
                else if ((d == '}' || d == ']') && --depth == 0)
                    return i + 1;
                ++i;
            }
            return i;
        }
        while (i < text.size() && !isBlank(text.at(i)) && text.at(i) != ',' && text.at(i) != '}' && text.at(i) != ']')
            ++i;
        return i;
    }

    // The span without the blanks between tokens.
    QByteArray compact(qsizetype from, qsizetype to) const
    {
        QByteArray out;
        out.reserve(to - from);
        for (qsizetype i = from; i < to;) {
            if (text.at(i) == '"') {
                const qsizetype end = stringEnd(i);
                out += text.mid(i, end - i);
                i = end;
            } else {
                if (!isBlank(text.at(i)))
                    out += text.at(i);
                ++i;
            }
        }
        return out;
    }
};

} // namespace

JsonMap::JsonMap(std::initializer_list<Member> members)
{
    for (const Member &m : members)
        insert(m.first, m.second);
}

JsonMap::JsonMap(const QJsonObject &object)
{
    members_.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it)
        append({it.key(), it.value(), {}});
}

std::optional<JsonMap> JsonMap::fromText(const QByteArray &text)
{
    const auto parsed = jsonText::decode(text);
    if (!parsed || !parsed->isObject())
        return std::nullopt;

    const Scanner s{text};
    JsonMap map;
    qsizetype i = s.skipBlanks(s.skipBlanks(0) + 1); // past "{"
    while (i < text.size() && text.at(i) == '"') {
        const qsizetype keyEnd = s.stringEnd(i);
        const QString key = jsonText::decode(text.mid(i, keyEnd - i)).value_or(QJsonValue()).toString();
        const qsizetype from = s.skipBlanks(s.skipBlanks(keyEnd) + 1); // past ":"
        const qsizetype to = s.valueEnd(from);
        const QByteArray valueText = s.compact(from, to);
        const QJsonValue value = jsonText::decode(valueText).value_or(QJsonValue());
        // A repeated key takes the later value, as the JSON parser does.
        const qsizetype at = map.indexOf(key);
        if (at < 0)
            map.append({key, value, valueText});
        else
            map.members_[at] = {key, value, valueText};
        i = s.skipBlanks(to);
        if (i < text.size() && text.at(i) == ',')
            i = s.skipBlanks(i + 1);
    }
    return map;
}

qsizetype JsonMap::indexOf(const QString &key) const
{
    return index_.value(key, -1);
}

void JsonMap::append(Entry entry)
{
    index_.insert(entry.key, members_.size());
    members_.append(std::move(entry));
}

bool JsonMap::contains(const QString &key) const
{
    return indexOf(key) >= 0;
}

QStringList JsonMap::keys() const
{
    QStringList out;
    for (const Entry &e : members_)
        out.append(e.key);
    return out;
}

QJsonValue JsonMap::value(const QString &key) const
{
    const qsizetype at = indexOf(key);
    return at < 0 ? QJsonValue(QJsonValue::Undefined) : members_.at(at).value;
}

std::optional<JsonMap> JsonMap::object(const QString &key) const
{
    const qsizetype at = indexOf(key);
    if (at < 0 || !members_.at(at).value.isObject())
        return std::nullopt;
    const Entry &e = members_.at(at);
    if (!e.text.isEmpty())
        return fromText(e.text);
    return JsonMap(e.value.toObject());
}

std::optional<QList<JsonMap>> JsonMap::objectList(const QString &key) const
{
    const qsizetype at = indexOf(key);
    if (at < 0 || !members_.at(at).value.isArray())
        return std::nullopt;
    const Entry &e = members_.at(at);
    QList<JsonMap> out;
    if (e.text.isEmpty()) {
        for (const QJsonValue &item : e.value.toArray()) {
            if (!item.isObject())
                return std::nullopt;
            out.append(JsonMap(item.toObject()));
        }
        return out;
    }
    // The text is compact: items are separated by the commas at depth one.
    const Scanner s{e.text};
    qsizetype i = 1;
    while (i < e.text.size() && e.text.at(i) != ']') {
        const qsizetype end = s.valueEnd(i);
        std::optional<JsonMap> item = fromText(e.text.mid(i, end - i));
        if (!item)
            return std::nullopt;
        out.append(std::move(*item));
        i = end < e.text.size() && e.text.at(end) == ',' ? end + 1 : end;
    }
    return out;
}

bool JsonMap::isInteger(const QString &key) const
{
    const qsizetype at = indexOf(key);
    if (at < 0 || !jsonText::isInteger(members_.at(at).value))
        return false;
    const QByteArray &text = members_.at(at).text;
    return !text.contains('.') && !text.contains('e') && !text.contains('E');
}

QList<JsonMap::Member> JsonMap::members() const
{
    QList<Member> out;
    for (const Entry &e : members_)
        out.append({e.key, e.value});
    return out;
}

void JsonMap::insert(const QString &key, const QJsonValue &value)
{
    const qsizetype at = indexOf(key);
    if (at < 0)
        append({key, value, {}});
    else
        members_[at] = {key, value, {}};
}

void JsonMap::remove(const QString &key)
{
    const qsizetype at = indexOf(key);
    if (at < 0)
        return;
    members_.removeAt(at);
    index_.remove(key);
    for (auto it = index_.begin(); it != index_.end(); ++it)
        if (*it > at)
            --*it;
}

QJsonObject JsonMap::toObject() const
{
    QJsonObject out;
    for (const Entry &e : members_)
        out.insert(e.key, e.value);
    return out;
}

QByteArray JsonMap::toJson() const
{
    QByteArray out("{");
    for (const Entry &e : members_) {
        if (out.size() > 1)
            out += ',';
        out += jsonText::encode(QJsonValue(e.key));
        out += ':';
        out += e.text.isEmpty() ? jsonText::encode(e.value) : e.text;
    }
    return out + '}';
}

bool JsonMap::operator==(const JsonMap &other) const
{
    return members() == other.members();
}

} // namespace mirel
