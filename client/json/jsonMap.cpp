/*
 * Keeps a JSON object's members as a list of entries in order. Each entry holds a key and a value,
 * and for values read from text also its byte span in the shared source, whether it was written as
 * an integer, and its nested maps in order. JsonReader parses the text in one pass, building both
 * the QJsonValue the parser would make and these ordered maps, and returns the top object through
 * JsonRead. Look-ups go through indexOf, which scans small maps and builds a hash on demand for
 * larger ones; append keeps that hash current, and remove drops it. toJson writes each value read
 * from text from its own compacted span, so spellings such as 7000.0 survive, and encodes values
 * set here.
 */
#include "jsonMap.h"

#include "jsonText.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace mirel {

// For a list, objects starts engaged and is reset for good at the first item that is not an
// object.
struct jsonMapDetail::Nested {
    std::optional<JsonMap> object;         // the value is an object
    std::optional<QList<JsonMap>> objects; // the value is a list, and these are its items when all are objects
};

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A value's text without the blanks between its tokens.
QByteArray compact(const QByteArray &text, qsizetype from, qsizetype to)
{
    // An escaped byte inside a string is copied together with its backslash, so an escaped quote
    // does not end the string: { "a" : "x \" y" } becomes {"a":"x \" y"}.
    QByteArray out;
    out.reserve(to - from);
    bool inString = false;
    for (qsizetype i = from; i < to; ++i) {
        const char c = text.at(i);
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < to)
                out += text.at(++i);
            else if (c == '"')
                inString = false;
        } else if (!isBlank(c)) {
            out += c;
            inString = c == '"';
        }
    }
    return out;
}

// Maps of up to this many keys are searched through; larger ones keep an index.
constexpr qsizetype indexFrom = 8;

} // namespace

// Reads a JSON text once into its value and, for every object in it, that
// object in its order. What it accepts and what it makes of it are the JSON
// parser's (QJsonDocument): the same grammar, the same lenient escapes, the
// same number conversion, and the nesting limit the parser had with the text
// inside one list.
class JsonReader {
public:
    // src_ is a reference and the pointers point into its data, so the text must outlive the
    // reader.
    explicit JsonReader(const QByteArray &text)
        : src_(text), start_(text.constData()), p_(start_), end_(start_ + text.size())
    {
    }

    // Blanks are allowed around the value, but anything else after it refuses the whole text, as
    // in "1 2"; map is set only when the top value is an object.
    std::optional<JsonRead> document()
    {
        blanks();
        JsonRead out;
        bool integer = false;
        std::shared_ptr<const JsonMap::Nested> nested;
        if (!value(out.value, integer, nested, 0))
            return std::nullopt;
        blanks();
        if (p_ != end_)
            return std::nullopt;
        if (nested && nested->object)
            out.map = nested->object;
        return out;
    }

private:
    // Depth counts the open objects and lists: containers at depths 0 to 1022 are read, and the
    // next '{' or '[' fails the reading.
    static constexpr int nestingLimit = 1023;

    void blanks()
    {
        while (p_ < end_ && isBlank(*p_))
            ++p_;
    }

    // Fails when too few bytes remain, as with a text ending in "tru"; the value set before the
    // call is then dropped along with the whole reading.
    bool literal(const char *word, qsizetype n)
    {
        if (end_ - p_ < n || std::memcmp(p_, word, size_t(n)) != 0)
            return false;
        p_ += n;
        return true;
    }

    // Only numbers set integer and only containers set nested, so callers start them at false and
    // null.
    bool value(QJsonValue &out, bool &integer, std::shared_ptr<const JsonMap::Nested> &nested, int depth)
    {
        if (p_ >= end_)
            return false;
        switch (*p_) {
        case '{': {
            if (depth >= nestingLimit)
                return false;
            auto made = std::make_shared<JsonMap::Nested>();
            made->object.emplace();
            if (!object(out, *made->object, depth + 1))
                return false;
            nested = std::move(made);
            return true;
        }
        case '[': {
            if (depth >= nestingLimit)
                return false;
            auto made = std::make_shared<JsonMap::Nested>();
            if (!array(out, made->objects, depth + 1))
                return false;
            nested = std::move(made);
            return true;
        }
        case '"': {
            QString text;
            if (!string(text))
                return false;
            out = QJsonValue(std::move(text));
            return true;
        }
        case 't':
            out = QJsonValue(true);
            return literal("true", 4);
        case 'f':
            out = QJsonValue(false);
            return literal("false", 5);
        case 'n':
            out = QJsonValue(QJsonValue::Null);
            return literal("null", 4);
        default:
            // Any other byte is tried as a number; one that starts no number leaves p_ unmoved,
            // and number refuses it.
            return number(out, integer);
        }
    }

    bool object(QJsonValue &out, JsonMap &map, int depth)
    {
        ++p_; // {
        blanks();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            // Even an empty map records the source, so every map of one reading shares it.
            map.source_ = src_;
            out = QJsonObject();
            return true;
        }
        for (;;) {
            if (p_ >= end_ || *p_ != '"')
                return false;
            JsonMap::Entry entry;
            if (!string(entry.key))
                return false;
            blanks();
            if (p_ >= end_ || *p_ != ':')
                return false;
            ++p_;
            blanks();
            // Taken after the blanks and before the trailing ones, so the span covers exactly the
            // value's text.
            entry.begin = p_ - start_;
            // The depth is passed unchanged; it was raised by one when this object opened.
            if (!value(entry.value, entry.integer, entry.nested, depth))
                return false;
            entry.end = p_ - start_;
            map.members_.append(std::move(entry)); // repeated keys are settled below
            blanks();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                blanks();
                continue;
            }
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                break;
            }
            return false;
        }
        map.source_ = src_;
        // QJsonObject keeps its keys sorted: given in that order, each goes
        // in at the end. The sort also brings a repeated key's members
        // together: the key keeps its first place and takes the later value.
        QList<JsonMap::Entry> &members = map.members_;
        struct Sorted {
            // Packs the first four UTF-16 units into 64 bits, padding short keys with 0: "id"
            // gives 0x0069006400000000, which sorts before "ie" without a full string compare.
            quint64 prefix; // the first four UTF-16 units, the order's first word
            qsizetype index;
        };
        std::vector<Sorted> order;
        order.reserve(size_t(members.size()));
        for (qsizetype i = 0; i < members.size(); ++i) {
            const QString &key = members.at(i).key;
            quint64 prefix = 0;
            for (qsizetype k = 0; k < 4; ++k)
                prefix = prefix << 16 | (k < key.size() ? key.at(k).unicode() : 0);
            order.push_back({prefix, i});
        }
        std::sort(order.begin(), order.end(), [&members](const Sorted &a, const Sorted &b) {
            if (a.prefix != b.prefix)
                return a.prefix < b.prefix;
            const int c = members.at(a.index).key.compare(members.at(b.index).key);
            // Equal keys keep the order they were written in, so the first of each group is the
            // first written.
            return c != 0 ? c < 0 : a.index < b.index;
        });
        QJsonObject object;
        std::vector<bool> repeated;
        for (size_t r = 0; r < order.size();) {
            size_t last = r;
            while (last + 1 < order.size() && order[last + 1].prefix == order[r].prefix
                   && members.at(order[last + 1].index).key == members.at(order[r].index).key)
                ++last;
            const qsizetype first = order[r].index;
            if (last != r) {
                if (repeated.empty())
                    repeated.resize(size_t(members.size()));
                // For {"a":1,"b":2,"a":3}, the order is a(0), a(2), b(1); slot 0 takes the value
                // 3, slot 2 is marked, and the result is {"a":3,"b":2}.
                members[first] = std::move(members[order[last].index]);
                for (size_t d = r + 1; d <= last; ++d)
                    repeated[size_t(order[d].index)] = true;
            }
            object.insert(members.at(first).key, members.at(first).value);
            r = last + 1;
        }
        if (!repeated.empty()) {
            // Removes the marked members while keeping the rest in written order.
            qsizetype kept = 0;
            for (qsizetype i = 0; i < members.size(); ++i)
                if (!repeated[size_t(i)])
                    members[kept++] = std::move(members[i]);
            members.resize(kept);
        }
        out = std::move(object);
        return true;
    }

    bool array(QJsonValue &out, std::optional<QList<JsonMap>> &objects, int depth)
    {
        ++p_; // [
        QJsonArray list;
        objects.emplace();
        blanks();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            out = list;
            return true;
        }
        for (;;) {
            QJsonValue item;
            bool integer = false;
            std::shared_ptr<const JsonMap::Nested> nested;
            if (!value(item, integer, nested, depth))
                return false;
            list.append(item);
            // Once reset, objects stays empty for the rest of the list; an empty list keeps an
            // empty, engaged list of objects.
            if (objects) {
                if (nested && nested->object)
                    objects->append(*nested->object);
                else
                    objects.reset();
            }
            blanks();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                blanks();
                continue;
            }
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                break;
            }
            return false;
        }
        out = std::move(list);
        return true;
    }

    // A run of characters without escapes; false for malformed UTF-8.
    static bool appendRun(QString &out, const char *from, const char *to, bool ascii)
    {
        if (ascii) {
            // Pure ASCII is copied byte by byte, skipping UTF-8 decoding.
            out += QLatin1StringView(from, to - from);
            return true;
        }
        const QByteArrayView bytes(from, to - from);
        const QString text = QString::fromUtf8(bytes);
        // Malformed sequences come out as U+FFFD; any more of those than the
        // run spells out itself means there were some.
        static constexpr char replacement[] = "\xef\xbf\xbd";
        // A run with one invalid byte decodes to one more U+FFFD than it spells out as encoded
        // replacement characters, so the counts differ and it is refused.
        if (text.count(QChar::ReplacementCharacter) != bytes.count(QByteArrayView(replacement, 3)))
            return false;
        out += text;
        return true;
    }

    static int hexDigit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    bool string(QString &out)
    {
        ++p_; // "
        for (;;) {
            const char *run = p_;
            bool ascii = true;
            while (p_ < end_ && *p_ != '"' && *p_ != '\\') {
                ascii = ascii && uchar(*p_) < 0x80;
                ++p_;
            }
            if (p_ >= end_ || !appendRun(out, run, p_, ascii))
                return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            ++p_; // backslash
            if (p_ >= end_)
                return false;
            const char escaped = *p_++;
            switch (escaped) {
            case 'b': out += QChar(0x8); break;
            case 'f': out += QChar(0xc); break;
            case 'n': out += QChar(0xa); break;
            case 'r': out += QChar(0xd); break;
            case 't': out += QChar(0x9); break;
            case 'u': {
                if (end_ - p_ < 4)
                    return false;
                // Four hex digits build one UTF-16 unit: "00e9" gives 0xe9. A surrogate pair
                // arrives as two escapes and is appended one unit at a time.
                char16_t unit = 0;
                for (int i = 0; i < 4; ++i) {
                    const int d = hexDigit(*p_++);
                    if (d < 0)
                        return false;
                    unit = char16_t(unit << 4 | d);
                }
                out += QChar(unit);
                break;
            }
            default:
                // The parser takes any other escaped byte as itself.
                out += QChar(uchar(escaped));
                break;
            }
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool number(QJsonValue &out, bool &integer)
    {
        // The scan only finds where the number ends; "-" alone passes the scan but fails the
        // conversion below.
        const char *from = p_;
        if (p_ < end_ && *p_ == '-')
            ++p_;
        if (p_ < end_ && *p_ == '0')
            ++p_;
        else
            while (p_ < end_ && isDigit(*p_))
                ++p_;
        bool whole = true;
        if (p_ < end_ && *p_ == '.') {
            whole = false;
            ++p_;
            while (p_ < end_ && isDigit(*p_))
                ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            whole = false;
            ++p_;
            if (p_ < end_ && (*p_ == '-' || *p_ == '+'))
                ++p_;
            while (p_ < end_ && isDigit(*p_))
                ++p_;
        }
        if (p_ == from)
            return false;
        const QByteArray text = QByteArray::fromRawData(from, p_ - from);
        bool ok = false;
        if (whole) {
            // A whole number too large for qint64, such as 9223372036854775808, fails here and is
            // read as a double instead.
            const qlonglong n = text.toLongLong(&ok);
            if (ok) {
                out = QJsonValue(qint64(n));
                integer = true;
                return true;
            }
        }
        const double d = text.toDouble(&ok);
        if (!ok)
            return false;
        // The parser keeps a whole number that a 64-bit integer holds
        // exactly as that integer (-9223372036854775809 reads as -2^63).
        constexpr double two63 = 9223372036854775808.0;
        // Here "1e3" is stored as the integer 1000 but keeps integer false, because it was written
        // with an exponent.
        if (d >= -two63 && d < two63 && d == std::floor(d)) {
            out = QJsonValue(qint64(d));
            return true;
        }
        out = QJsonValue(d);
        return true;
    }

    const QByteArray &src_;
    const char *start_;
    const char *p_;
    const char *end_;
};

// Goes through insert, so a repeated key keeps its first place and takes the later value.
JsonMap::JsonMap(std::initializer_list<Member> members)
{
    for (const Member &m : members)
        insert(m.first, m.second);
}

// Entries keep begin at -1, so isInteger and toJson judge them by their value's type.
JsonMap::JsonMap(const QJsonObject &object)
{
    members_.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it)
        append({it.key(), it.value()});
}

std::optional<JsonRead> JsonMap::read(const QByteArray &text)
{
    return JsonReader(text).document();
}

// Text whose top value is not an object, such as "[1]", gives nothing.
std::optional<JsonMap> JsonMap::fromText(const QByteArray &text)
{
    std::optional<JsonRead> read = JsonMap::read(text);
    if (!read || !read->map)
        return std::nullopt;
    return std::move(read->map);
}

qsizetype JsonMap::indexOf(const QString &key) const
{
    // Above eight members, the hash is built at the first look-up after it was emptied; smaller
    // maps are searched in order.
    if (members_.size() > indexFrom) {
        if (index_.isEmpty())
            reindex();
        return index_.value(key, -1);
    }
    for (qsizetype i = 0; i < members_.size(); ++i)
        if (members_.at(i).key == key)
            return i;
    return -1;
}

// Keeps a hash that already exists current; an empty hash is left for the next look-up to build.
void JsonMap::append(Entry entry)
{
    members_.append(std::move(entry));
    // Otherwise the index is made at the next look-up.
    if (!index_.isEmpty())
        index_.insert(members_.constLast().key, members_.size() - 1);
}

void JsonMap::reindex() const
{
    index_.clear();
    if (members_.size() <= indexFrom)
        return;
    index_.reserve(members_.size());
    for (qsizetype i = 0; i < members_.size(); ++i)
        index_.insert(members_.at(i).key, i);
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
    // An object read from text keeps its written order; one set here comes in QJsonObject's sorted
    // order.
    if (e.nested && e.nested->object)
        return *e.nested->object;
    return JsonMap(e.value.toObject());
}

std::optional<QList<JsonMap>> JsonMap::objectList(const QString &key) const
{
    const qsizetype at = indexOf(key);
    if (at < 0 || !members_.at(at).value.isArray())
        return std::nullopt;
    const Entry &e = members_.at(at);
    // From text, the objects were gathered while reading; nothing when any item was not an object.
    if (e.nested)
        return e.nested->objects;
    QList<JsonMap> out;
    for (const QJsonValue &item : e.value.toArray()) {
        if (!item.isObject())
            return std::nullopt;
        out.append(JsonMap(item.toObject()));
    }
    return out;
}

bool JsonMap::isInteger(const QString &key) const
{
    const qsizetype at = indexOf(key);
    if (at < 0)
        return false;
    const Entry &e = members_.at(at);
    // Only entries read from text have begin of zero or more; a value set through insert is judged
    // by its type.
    return e.begin >= 0 ? e.integer : jsonText::isInteger(e.value);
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
        append({key, value});
    else
        members_[at] = {key, value};
}

void JsonMap::remove(const QString &key)
{
    const qsizetype at = indexOf(key);
    if (at < 0)
        return;
    members_.removeAt(at);
    // Removing shifts the positions after it, so the hash is stale.
    index_.clear(); // made again at the next look-up
}

QJsonObject JsonMap::toObject() const
{
    QJsonObject out;
    // QJsonObject sorts the keys, so this loses the member order.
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
        // {"n": 7000.0} read from text writes back as {"n":7000.0}, while encoding the value would
        // give 7000.
        out += e.begin >= 0 ? compact(source_, e.begin, e.end) : jsonText::encode(e.value);
    }
    return out + '}';
}

bool JsonMap::operator==(const JsonMap &other) const
{
    // Compares keys and values in order, so the same members in another order are unequal; spans
    // are not compared.
    return members() == other.members();
}

} // namespace mirel
