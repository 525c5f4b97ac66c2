/*
 * Tests JsonMap, an ordered JSON object that writes its members in insertion order, and its
 * readers fromText and read, which keep the order of a text at every depth. The cases cover
 * writing, in-place insert and remove, reading with write-back, refusal of texts that are not one
 * object, and a 40000-key run. A final check compares the reader with jsonText::decode on grammar
 * edge cases and on mutated texts: both must accept the same texts and yield the same values.
 */
#include "json/jsonMap.h"
#include "json/jsonText.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QStringList>

#include <cstdio>
#include <gtest/gtest.h>

using namespace mirel;

TEST(JsonMap, WritesMembersInTheOrderGiven)
{
    const QString country = QString::fromUtf8("中国");
    const JsonMap body{{"user_group_id", "2"}, {"line_type", "wireguard"}, {"country", country}};
    EXPECT_EQ(body.toJson(), QString::fromUtf8(R"({"user_group_id":"2","line_type":"wireguard","country":"中国"})").toUtf8());
    EXPECT_EQ(body.keys(), (QStringList{"user_group_id", "line_type", "country"}));

    struct Case {
        const char *name;
        JsonMap map;
        QByteArray text;
    } cases[] = {
        {"empty", {}, "{}"},
        {"scalars", {{"z", 1}, {"b", true}, {"n", QJsonValue::Null}, {"f", 2.5}}, R"({"z":1,"b":true,"n":null,"f":2.5})"},
        {"nested values", {{"y", QJsonArray{1, "x"}}, {"a", QJsonObject{{"k", 1}}}}, R"({"y":[1,"x"],"a":{"k":1}})"},
        {"repeated key keeps its place", {{"b", 1}, {"a", 2}, {"b", 3}}, R"({"b":3,"a":2})"},
        {"escapes", {{"q\"", "a\\b\n"}}, R"({"q\"":"a\\b\n"})"},
        {"from a sorted object", JsonMap(QJsonObject{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
    };
    // Two cases set the rules: a repeated key takes its later value but keeps its first place, and
    // a map built from a QJsonObject inherits that object's sorted key order.
    for (const Case &c : cases)
        EXPECT_EQ(c.map.toJson(), c.text) << c.name;
}

TEST(JsonMap, InsertReplacesInPlaceAndRemoveDrops)
{
    JsonMap m{{"c", 1}, {"a", 2}};
    // A new key goes at the end, while inserting the existing "c" replaces its value in place, as
    // the expected text shows.
    m.insert("b", 3);
    m.insert("c", "x");
    EXPECT_EQ(m.toJson(), R"({"c":"x","a":2,"b":3})");
    m.remove("a");
    // Removing a missing key is a no-op, and looking one up gives an undefined value, not null.
    m.remove("missing");
    EXPECT_EQ(m.toJson(), R"({"c":"x","b":3})");
    EXPECT_TRUE(m.value("missing").isUndefined());
    // toObject drops the order, so it compares equal to a QJsonObject with the same members.
    EXPECT_EQ(m.toObject(), (QJsonObject{{"c", "x"}, {"b", 3}}));
}

TEST(JsonMap, ReadsATextInItsOwnOrderAtEveryDepth)
{
    struct Case {
        const char *name;
        QByteArray text;
        QByteArray compact; // written back
    } cases[] = {
        {"flat", R"({"username":"u","id":"7","connection":3})", R"({"username":"u","id":"7","connection":3})"},
        {"blanks between tokens", " {\n \"z\" : [ 1 , { \"y\" : 2 , \"a\" : \"s p\" } ] ,\t\"a\":{} }\r\n",
         R"({"z":[1,{"y":2,"a":"s p"}],"a":{}})"},
        {"nested object", R"({"weixin_info":{"openid":"o","id":"1","wxnickname":"w"},"email":""})",
         R"({"weixin_info":{"openid":"o","id":"1","wxnickname":"w"},"email":""})"},
        {"literals as written", R"({"n":1.50,"e":1e3,"u":"\u4e2d\"}{","t":true,"x":null})",
         R"({"n":1.50,"e":1e3,"u":"\u4e2d\"}{","t":true,"x":null})"},
        {"brackets inside texts", R"({"a":"]}","b":["{",{"c":"\\"}]})", R"({"a":"]}","b":["{",{"c":"\\"}]})"},
        {"repeated key: later value, first place", R"({"b":1,"a":2,"b":{"k":3}})", R"({"b":{"k":3},"a":2})"},
        {"empty", "{ }", "{}"},
    };
    for (const Case &c : cases) {
        const auto m = JsonMap::fromText(c.text);
        ASSERT_TRUE(m) << c.name;
        EXPECT_EQ(m->toJson(), c.compact) << c.name;
    }

    // object() returns the nested member as its own map, which is empty-handed (false) for a
    // member that is missing or not an object.
    const auto m = JsonMap::fromText(R"({"data":{"z":1,"token":"t","a":{"y":1,"b":2}},"code":0})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->value("code"), QJsonValue(0));
    auto data = m->object("data");
    ASSERT_TRUE(data);
    data->remove("token");
    EXPECT_EQ(data->toJson(), R"({"z":1,"a":{"y":1,"b":2}})");
    EXPECT_FALSE(m->object("code")) << "not an object";
    EXPECT_FALSE(m->object("missing"));
}

TEST(JsonMap, RefusesTextsThatAreNotOneObject)
{
    // Refused: empty text, an array, a string, null, an unclosed object, two objects and a
    // trailing comma.
    for (const QByteArray &text : {QByteArray(""), QByteArray("[]"), QByteArray("\"x\""), QByteArray("null"),
                                  QByteArray("{\"a\":1"), QByteArray("{} {}"), QByteArray("{\"a\":1,}")})
        EXPECT_FALSE(JsonMap::fromText(text)) << text.constData();
}

// A reply of very many keys reads whole and in order (the reader once took
// quadratic time over them). The time is printed, not asserted.
TEST(JsonMap, ReadsManyKeysInOrder)
{
    constexpr int n = 40000;
    QByteArray text = "{";
    // Key k(n-i) gets value i, so names run from k40000 down to k1 and a sorted read would reverse
    // them.
    for (int i = 0; i < n; ++i) {
        // Descending names, so that a sorted read would show.
        text += (i ? ",\"k" : "\"k") + QByteArray::number(n - i) + "\":" + QByteArray::number(i);
    }
    // A nested object after the many keys, to check that inner order is kept too.
    text += ",\"inner\":{\"z\":1,\"a\":2}}";
    QElapsedTimer t;
    t.start();
    const auto map = JsonMap::fromText(text);
    // The parse time is printed, not asserted.
    std::printf("JsonMap::fromText of %d keys (%lld bytes): %lld ms\n", n + 1, qlonglong(text.size()),
                qlonglong(t.elapsed()));
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), n + 1);
    const QStringList keys = map->keys();
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(keys[i], "k" + QString::number(n - i)) << i;
        ASSERT_EQ(map->value(keys[i]), QJsonValue(i)) << i;
    }
    EXPECT_EQ(map->object("inner")->keys(), (QStringList{"z", "a"}));
    // The text has no blanks and only integer literals, so a faithful read writes back byte for
    // byte.
    EXPECT_EQ(map->toJson(), text) << "written back as read";

    // Removing keeps the order of the rest and their look-ups.
    JsonMap copy = *map;
    // After removing the first key and k1, the first key is k39999 and k2 still holds n - 2 =
    // 39998, as written at i = 39998; re-inserting k1 puts it last, after "inner".
    copy.remove("k" + QString::number(n));
    copy.remove("k1");
    EXPECT_EQ(copy.size(), n - 1);
    EXPECT_EQ(copy.keys().first(), "k" + QString::number(n - 1));
    EXPECT_EQ(copy.value("k2"), QJsonValue(n - 2));
    EXPECT_FALSE(copy.contains("k1"));
    copy.insert("k1", 5);
    EXPECT_EQ(copy.keys().at(copy.size() - 1), "k1");
    EXPECT_EQ(copy.value("k1"), QJsonValue(5));
}

// The reply reader reads a text once, and takes and makes of it what the JSON
// parser does: edge cases of the grammar, then texts mutated from a sample.
TEST(JsonMap, ReadsWhatTheJsonParserReads)
{
    // Grammar edge cases: bad numbers, huge integers, broken escapes, lone surrogates, invalid
    // UTF-8, a BOM, a NUL after the text and trailing garbage.
    QList<QByteArray> texts{
        "", " ", "1", "-", "-0", "01", "1.", ".5", "1e", "1e5", "1E+2", "-1.5e-3", "1e400", "9223372036854775807",
        "9223372036854775808", "-9223372036854775809", "true", "tru", "nulll", "\"a\"", "\"\\x\"", "\"\\u00e9\"",
        "\"\\ud800\"", "\"\\ud83d\\ude00\"", "\"\\u12\"", "\"a\nb\"", "\"\x01\"", "\"\xff\"", "\"\xc3\xa9\"",
        "\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\"", "\"\\\xc3\xa9\"", "[]", "[1,]", "[,1]", "[1 2]", "{}", "{,}",
        "{\"a\":1,}", "{\"a\" 1}", "{\"a\":1 \"b\":2}", "{\"b\":1,\"a\":2,\"b\":3}", "{\"\":0}", "{1:2}",
        "[1] ", " [1]", "[1]x", "\xef\xbb\xbf{}", "{}\x00", "[\"\\/\\b\\f\\n\\r\\t\"]", "\t\r\n{}\t",
    };
    // Nesting 1023 and 1024 deep; whatever depth limit applies, the reader and the parser must
    // agree on both.
    texts << QByteArray(1023, '[') + QByteArray(1023, ']') << QByteArray(1024, '[') + QByteArray(1024, ']');
    const QByteArray sample = R"({"code":0,"msg":"\u4e2d ok","data":[{"id":"7","n":-1.5e2,"b":[true,null]},{"x":{}}]})";
    const char pieces[] = "{}[]\",:\\u0-1e.5 tn";
    quint32 seed = 12345;
    // A linear congruential generator in wrapping quint32 with a fixed seed, so every run mutates
    // the texts the same way.
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 3000; ++i) {
        QByteArray t = sample;
        // next() % 3 gives 0 to 2 and the loop runs down to 0 inclusive, so each text gets one to
        // three edits.
        for (int m = int(next() % 3); m >= 0; --m) {
            // A position within the current text; with at most three removals from the long
            // sample, the size never reaches zero.
            const qsizetype at = qsizetype(next() % quint32(t.size()));
            switch (next() % 3) {
            case 0: t.remove(at, 1); break;
            // sizeof pieces - 1 leaves out the terminating NUL of the piece list.
            case 1: t.insert(at, pieces[next() % (sizeof pieces - 1)]); break;
            default: t[at] = pieces[next() % (sizeof pieces - 1)]; break;
            }
        }
        texts << t;
    }
    int accepted = 0;
    for (const QByteArray &text : texts) {
        const std::optional<JsonRead> read = JsonMap::read(text);
        const std::optional<QJsonValue> parsed = jsonText::decode(text);
        // The reader and the parser must accept and refuse the same texts.
        ASSERT_EQ(read.has_value(), parsed.has_value()) << text.toStdString();
        if (!read)
            continue;
        ++accepted;
        // The values are compared through one encoder, so any difference in meaning shows as
        // different text.
        EXPECT_EQ(jsonText::encode(read->value), jsonText::encode(*parsed)) << text.toStdString();
        // The map is present exactly when the value is an object; its members are then compared as
        // variant maps, ignoring order.
        EXPECT_EQ(read->map.has_value(), parsed->isObject()) << text.toStdString();
        if (read->map)
            EXPECT_EQ(read->map->toObject().toVariantMap(), parsed->toObject().toVariantMap()) << text.toStdString();
    }
    // Keeps the comparison from passing emptily if the mutations left almost nothing readable.
    EXPECT_GT(accepted, 100) << "the mutations should leave many texts readable";
}
