// mirel_bench_json: how long a large API reply takes to read, by the reply
// reader (JsonBody::fromText, then map() and objectList) and by a copy of the
// reader it replaced, which parsed the text whole and then read every key and
// value of it again. Both read the same texts in the same run, and each
// result is checked against the other (members, order, values) before any
// time is printed.
//   mirel_bench_json [--runs N]
#include "json/jsonBody.h"
#include "json/jsonMap.h"
#include "json/jsonText.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace mirel;

namespace {

// ---- The replaced reader, kept here only to compare against -------------
namespace before {

// Counts only space, tab, newline and carriage return as blanks, the four whitespace characters
// JSON allows between tokens.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Walks the raw text by index through a reference, so the text must outlive the scanner; each
// method takes a position and returns the position just past what it skipped, never beyond
// text.size().
struct Scanner {
    const QByteArray &text;

    qsizetype skipBlanks(qsizetype i) const
    {
        while (i < text.size() && isBlank(text.at(i)))
            ++i;
        return i;
    }
    // Expects i on an opening quote and returns the index after the matching closing quote; a
    // backslash skips the next character, so the escaped quote in "a\"b" does not end the string.
    // An unterminated string runs to text.size().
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
    // Finds where the value starting at i ends: strings through stringEnd, objects and arrays by
    // counting brackets, anything else up to a blank, comma or closing bracket. For [1,{"x":"]"}]
    // the bracket inside the string is skipped, depth goes 1, 2, 1, 0 and the end is just past the
    // last ']'.
    qsizetype valueEnd(qsizetype i) const
    {
        if (i >= text.size())
            return i;
        const char c = text.at(i);
        if (c == '"')
            return stringEnd(i);
        // Both kinds of bracket share one depth counter; fromText only scans text that has already
        // decoded as JSON.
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
        // Scalars such as 12, true or null end at the first character that can follow a value.
        while (i < text.size() && !isBlank(text.at(i)) && text.at(i) != ',' && text.at(i) != '}' && text.at(i) != ']')
            ++i;
        return i;
    }
    // Copies text[from, to) with blanks outside strings dropped, so [ 1, "a b" ] becomes [1,"a
    // b"]; strings are copied whole through stringEnd, so their inner spaces stay.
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

// One member as the replaced reader kept it: the key, its decoded value, and its compacted text,
// which objectList later rescans.
struct Entry {
    QString key;
    QJsonValue value;
    QByteArray text;
};

// Members in text order, plus each key's position in members for lookup.
struct Map {
    QList<Entry> members;
    QHash<QString, qsizetype> index;

    // Decodes the whole text once only to reject anything that is not a valid object, then walks
    // it again by hand to recover key order, decoding each key and each compacted value on its
    // own.
    static std::optional<Map> fromText(const QByteArray &text)
    {
        const auto parsed = jsonText::decode(text);
        if (!parsed || !parsed->isObject())
            return std::nullopt;
        const Scanner s{text};
        Map map;
        // Skips leading blanks, the opening brace and the blanks after it; for {} the loop below
        // finds no quote and the map stays empty.
        qsizetype i = s.skipBlanks(s.skipBlanks(0) + 1);
        while (i < text.size() && text.at(i) == '"') {
            const qsizetype keyEnd = s.stringEnd(i);
            const QString key = jsonText::decode(text.mid(i, keyEnd - i)).value_or(QJsonValue()).toString();
            // Steps over blanks, the colon and the blanks after it to land on the value.
            const qsizetype from = s.skipBlanks(s.skipBlanks(keyEnd) + 1);
            const qsizetype to = s.valueEnd(from);
            const QByteArray valueText = s.compact(from, to);
            const QJsonValue value = jsonText::decode(valueText).value_or(QJsonValue());
            // A repeated key replaces the earlier entry where it stood, so {"a":1,"b":2,"a":3}
            // reads as a=3, b=2 with two members.
            const qsizetype at = map.index.value(key, -1);
            if (at < 0) {
                map.index.insert(key, map.members.size());
                map.members.append({key, value, valueText});
            } else {
                map.members[at] = {key, value, valueText};
            }
            i = s.skipBlanks(to);
            if (i < text.size() && text.at(i) == ',')
                i = s.skipBlanks(i + 1);
        }
        return map;
    }

    // Returns each element of the array under key as a Map, or nullopt when the key is absent, its
    // value is not an array, or any element fails to read as an object.
    std::optional<QList<Map>> objectList(const QString &key) const
    {
        const qsizetype at = index.value(key, -1);
        if (at < 0 || !members.at(at).value.isArray())
            return std::nullopt;
        // The stored text is compacted, so it starts with '[' at 0 and holds no blanks outside
        // strings; that is why scanning starts at 1 and commas are stepped over with no blank
        // skipping. For [] the loop ends at once with an empty list.
        const QByteArray &text = members.at(at).text;
        const Scanner s{text};
        QList<Map> out;
        qsizetype i = 1;
        while (i < text.size() && text.at(i) != ']') {
            const qsizetype end = s.valueEnd(i);
            std::optional<Map> item = fromText(text.mid(i, end - i));
            if (!item)
                return std::nullopt;
            out.append(std::move(*item));
            i = end < text.size() && text.at(end) == ',' ? end + 1 : end;
        }
        return out;
    }
};

// decodeReply, then the caller's map().
struct Body {
    QJsonValue value;
    std::optional<Map> map;
};
// Fails only when the whole text does not decode; a valid non-object still gives a Body whose map
// is empty.
std::optional<Body> read(const QByteArray &text)
{
    auto value = jsonText::decode(text);
    if (!value)
        return std::nullopt;
    return Body{*value, Map::fromText(text)};
}

} // namespace before

// ---- Texts ----------------------------------------------------------------

// Four characters of [0-9A-Za-z] for i, so that ~471k members fill ~4 MiB.
QByteArray shortKey(int i)
{
    // Writes i in base 62, last digit first, into four characters: for i = 63, 63 % 62 = 1 and 63
    // / 62 = 1, then 1 % 62 = 1, then zeros, giving "0011". Values from 62^4 = 14776336 up wrap
    // around.
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QByteArray key(4, '0');
    for (int d = 3; d >= 0; --d, i /= 62)
        key[d] = digits[i % 62];
    return key;
}

// One object of n members; keys in a scrambled order, so that a reader that
// sorted them would show.
QByteArray bigObject(int n)
{
    QByteArray text = "{";
    // Each member "kkkk":d is eight characters plus a comma, hence nine per member and two for the
    // braces.
    text.reserve(qsizetype(n) * 9 + 2);
    for (int i = 0; i < n; ++i) {
        if (i)
            text += ',';
        // Member i gets the key of index (i * 7919) % n, multiplied in 64 bits so the product
        // cannot overflow int, and the one-digit value i % 10.
        text += '"' + shortKey(int((qint64(i) * 7919) % n)) + "\":" + QByteArray::number(i % 10);
    }
    return text + '}';
}

// An API envelope whose "data" is a list of n objects.
QByteArray bigList(int n)
{
    QByteArray text = R"({"code":0,"msg":"ok","data":[)";
    // Thirteen bytes per item cover {"i":N} with up to six digits plus its comma; forty cover the
    // envelope around the list.
    text.reserve(qsizetype(n) * 13 + 40);
    for (int i = 0; i < n; ++i) {
        if (i)
            text += ',';
        text += "{\"i\":" + QByteArray::number(i) + '}';
    }
    return text + "]}";
}

// ---- Proof that both read the same ----------------------------------------

struct Digest {
    qsizetype members = 0;
    size_t sum = 0;
    // Chains each member into the running hash, so the same members in another order give a
    // different sum.
    void add(const QString &key, const QJsonValue &value, const QByteArray &text)
    {
        ++members;
        sum = qHashMulti(sum, key, jsonText::encode(value), text);
    }
    bool operator==(const Digest &o) const { return members == o.members && sum == o.sum; }
};

Digest digest(const JsonMap &map)
{
    Digest d;
    // Folds every member in order, then the map's own written JSON, so the final check covers
    // members, order, values and the text the map writes.
    for (const auto &[key, value] : map.members())
        d.add(key, value, QByteArray());
    d.sum = qHashMulti(d.sum, map.toJson());
    return d;
}

Digest digest(const before::Map &map)
{
    Digest d;
    // Rebuilds the object from each key and its compacted value text; the two digests agree only
    // when map.toJson() yields exactly these bytes.
    QByteArray written = "{";
    for (const before::Entry &e : map.members) {
        d.add(e.key, e.value, QByteArray());
        if (written.size() > 1)
            written += ',';
        written += jsonText::encode(QJsonValue(e.key)) + ':' + e.text;
    }
    d.sum = qHashMulti(d.sum, written + '}');
    return d;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "mirel_bench_json: %s\n", what);
    std::exit(1);
}

struct Figures {
    std::vector<double> ms;
    // Both figures need at least one time; main keeps runs at 1 or more.
    double min() const { return *std::min_element(ms.begin(), ms.end()); }
    double median() const
    {
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        // With an even count this takes the upper of the two middle values: of four times, the
        // third smallest.
        return s[s.size() / 2];
    }
};

double timed(const std::function<void()> &f)
{
    QElapsedTimer t;
    t.start();
    f();
    // Converts nanoseconds to milliseconds.
    return double(t.nsecsElapsed()) / 1e6;
}

void report(const char *name, qsizetype bytes, qsizetype members, const Figures &old, const Figures &now)
{
    // The last column is the ratio of the medians, so a value below 1 means the new reader was
    // faster.
    std::printf("%-34s %9.2f MiB %8lld members | before: min %8.1f ms, median %8.1f ms | now: min %7.1f ms, "
                "median %7.1f ms | now/before %.3f\n",
                name, double(bytes) / (1024.0 * 1024.0), qlonglong(members), old.min(), old.median(), now.min(),
                now.median(), now.median() / old.median());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int runs = 3;
    const QStringList args = app.arguments();
    // Position 0 is the program name, so a match there is not taken as the option; a value that is
    // not a number reads as 0 and is raised to 1.
    const qsizetype at = args.indexOf("--runs");
    if (at > 0 && at + 1 < args.size())
        runs = std::max(1, args.at(at + 1).toInt());

    // The object: decodeReply's reading, then map().
    {
        const QByteArray text = bigObject(471364);
        Figures old, now;
        Digest oldDigest, nowDigest;
        for (int r = 0; r < runs; ++r) {
            std::optional<before::Body> oldBody;
            // Only the reading is timed; digesting and comparing happen outside timed().
            old.ms.push_back(timed([&] { oldBody = before::read(text); }));
            if (!oldBody || !oldBody->map)
                fail("the replaced reader refused the object");
            oldDigest = digest(*oldBody->map);
            const QJsonValue oldValue = oldBody->value;
            // Frees the replaced reader's result before the new reader runs, keeping only its
            // value for the comparison below.
            oldBody.reset();

            std::optional<JsonBody> body;
            std::optional<JsonMap> map;
            now.ms.push_back(timed([&] {
                body = JsonBody::fromText(text);
                if (body)
                    map = body->map();
            }));
            if (!map)
                fail("the reader refused the object");
            nowDigest = digest(*map);
            // Whole values are compared each run, while the member digests are compared once after
            // the loop, from the last run.
            if (QJsonValue(*body) != oldValue)
                fail("the two readers give the object different values");
        }
        if (!(oldDigest == nowDigest))
            fail("the two readers read the object differently");
        report("object of many keys", text.size(), nowDigest.members, old, now);
        // For scale: the value alone, as the JSON parser builds it, with no order kept.
        Figures parser;
        for (int r = 0; r < runs; ++r)
            parser.ms.push_back(timed([&] { jsonText::decode(text); }));
        std::printf("(the JSON parser alone on the object: min %.1f ms, median %.1f ms)\n", parser.min(), parser.median());
    }

    // The list: decodeReply's reading, then map() and objectList("data").
    {
        const QByteArray text = bigList(331183);
        Figures old, now;
        Digest oldDigest, nowDigest;
        qsizetype items = 0;
        for (int r = 0; r < runs; ++r) {
            std::optional<QList<before::Map>> oldList;
            old.ms.push_back(timed([&] {
                const auto body = before::read(text);
                if (body && body->map)
                    oldList = body->map->objectList("data");
            }));
            if (!oldList)
                fail("the replaced reader refused the list");
            // Reset each run so the sum covers only this run's list; items are chained in order,
            // so a reordered list fails the check.
            oldDigest = Digest();
            for (const before::Map &item : *oldList) {
                const Digest d = digest(item);
                oldDigest.members += d.members;
                oldDigest.sum = qHashMulti(oldDigest.sum, d.sum);
            }
            oldList.reset();

            std::optional<QList<JsonMap>> list;
            now.ms.push_back(timed([&] {
                const auto body = JsonBody::fromText(text);
                const auto map = body ? body->map() : std::nullopt;
                if (map)
                    list = map->objectList("data");
            }));
            if (!list)
                fail("the reader refused the list");
            // Item count from the last run, printed below.
            items = list->size();
            nowDigest = Digest();
            for (const JsonMap &item : *list) {
                const Digest d = digest(item);
                nowDigest.members += d.members;
                nowDigest.sum = qHashMulti(nowDigest.sum, d.sum);
            }
        }
        if (!(oldDigest == nowDigest))
            fail("the two readers read the list differently");
        std::printf("(list: %lld objects)\n", qlonglong(items));
        report("list of many objects", text.size(), nowDigest.members, old, now);
    }
    return 0;
}
