/*
 * Tests Storage, a per-user QSettings INI store that holds each value as compact JSON text,
 * together with the TokenInfo and UserInfoServer readers on top of it. Raw entries are written
 * through store().setValue to get past Storage's encoding and test how the readers handle bad or
 * older entries. The token record is expected as base64 of a dpapi blob, while older plain entries
 * are still read. The last test checks that the store's file and folder keep private modes after
 * writes, after reopening and when made afresh.
 */
#include "service/storage.h"
#include "service/tokenInfo.h"
#include "service/userInfoServer.h"

#include "dpapi.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStringList>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace mirel;

namespace {

// Every test starts from an empty store.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // sync after clear writes the emptied store to its file, so no entry of an earlier test
        // lingers there.
        Storage::store().clear();
        Storage::store().sync();
    }
    // The entry as stored, without Storage's decoding.
    static QVariant raw(const QString &key) { return Storage::store().value(key); }
};

} // namespace

TEST_F(StorageTest, ValuesRoundTripAsCompactJsonText)
{
    struct Case {
        QJsonValue value;
        QString text;
    } cases[] = {
        {QJsonObject{{"b", 1}, {"a", "x y"}}, R"({"a":"x y","b":1})"},
        {QJsonValue("2024-3-5"), R"("2024-3-5")"},
        {QJsonValue(2), "2"},
        {QJsonValue(-1.5), "-1.5"},
        {QJsonValue(true), "true"},
        {QJsonValue(QJsonValue::Null), "null"},
        {QJsonArray{1, "两", QJsonObject{}}, R"([1,"两",{}])"},
        {QJsonValue(QString::fromUtf8("带,逗号=和\"引号\"")), QString::fromUtf8(R"("带,逗号=和\"引号\"")")},
    };
    // Each value must come back equal; the expected texts show object keys written sorted and
    // non-ASCII kept raw.
    for (const Case &c : cases) {
        Storage::setData("k", c.value);
        EXPECT_EQ(raw("k").toString(), c.text);
        const auto back = Storage::getData("k");
        ASSERT_TRUE(back.has_value()) << c.text.toStdString();
        EXPECT_EQ(*back, c.value) << c.text.toStdString();
    }
}

TEST_F(StorageTest, WritesAreSeenAtOnceAndReachTheFile)
{
    Storage::setData("versioninfo", QJsonObject{{"win_version", "1.0.1+1+text"}});
    EXPECT_EQ(Storage::getData("versioninfo")->toObject().value("win_version").toString(), "1.0.1+1+text");

    // The store is a per-user file under the (test's) XDG config folder.
    const QString file = Storage::store().fileName();
    // XDG_CONFIG_HOME is set by the test environment, so the store file lives under the test's own
    // folder.
    EXPECT_TRUE(file.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + "/")) << file.toStdString();
    Storage::store().sync();
    // A second QSettings on the same file proves the text reached the disk after sync.
    QSettings again(file, QSettings::IniFormat);
    EXPECT_EQ(again.value("versioninfo").toString(), R"({"win_version":"1.0.1+1+text"})");

    Storage::removeData("versioninfo");
    EXPECT_FALSE(Storage::getData("versioninfo").has_value());
    Storage::store().sync();
    QSettings afterRemove(file, QSettings::IniFormat);
    EXPECT_FALSE(afterRemove.contains("versioninfo"));
}

TEST_F(StorageTest, ReplaceDropsTheOldValueWhole)
{
    Storage::setData("userinfo", QJsonObject{{"username", "a"}, {"stale", 1}});
    // Replace drops "stale": the new object is not merged into the old one.
    Storage::replaceData("userinfo", QJsonObject{{"username", "b"}});
    EXPECT_EQ(Storage::getData("userinfo")->toObject(), (QJsonObject{{"username", "b"}}));
}

TEST_F(StorageTest, UndecodableEntriesReadAsNothing)
{
    // Text that is not JSON, text with trailing data, an integer variant and a string list: each
    // must read as absent, with empty records and logged out.
    const QVariant entries[] = {
        QString("not json"), QString(""), QString("{"), QString("1,2"), QString("[1]]"),
        QString("{\"a\":1} trailing"), QVariant(7) /* an integer entry, not text */,
        QVariant(QStringList{"a", "b"}),
    };
    for (const QVariant &e : entries) {
        Storage::store().setValue("userinfo", e);
        Storage::store().setValue("tokeninfo", e);
        EXPECT_FALSE(Storage::getData("userinfo").has_value()) << e.toString().toStdString();
        EXPECT_FALSE(Storage::getData("tokeninfo").has_value()) << e.toString().toStdString();
        EXPECT_TRUE(UserInfoServer::getUserInfo().isEmpty());
        EXPECT_TRUE(TokenInfo::getTokenInfo().isEmpty());
        EXPECT_FALSE(UserInfoServer::getUserLoginState());
    }
    EXPECT_FALSE(Storage::getData("never-written").has_value());
}

TEST(StorageFile, UndecodableEntryOnDiskReadsAsNothing)
{
    // A hand-edited or truncated file, present before the store's first use.
    const QString file = QSettings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                                   QCoreApplication::applicationName())
                             .fileName();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // A userinfo text of an unfinished object, an invalid tokeninfo entry and a valid languageFlag
    // beside them.
    f.write("[General]\nuserinfo=\"{\\\"username\\\":\"\nlanguageFlag=2\ntokeninfo=@Invalid()\n");
    f.close();
    EXPECT_EQ(Storage::store().fileName(), file);
    Storage::store().sync(); // takes in the file when the store was loaded before
    // The entry exists but decodes to nothing, while languageFlag in the same file still reads as
    // the number 2.
    EXPECT_TRUE(Storage::store().contains("userinfo"));
    EXPECT_FALSE(Storage::getData("userinfo").has_value());
    EXPECT_FALSE(UserInfoServer::getUserLoginState());
    EXPECT_TRUE(TokenInfo::getTokenInfo().isEmpty());
    EXPECT_EQ(Storage::getData("languageFlag"), std::optional<QJsonValue>(2));
}

TEST_F(StorageTest, RecordReadersTakeOnlyObjects)
{
    // Valid JSON that is not an object: the user reader must treat each as no record.
    const char *notObjects[] = {"null", "\"text\"", "[1,2]", "3", "true"};
    for (const char *text : notObjects) {
        Storage::store().setValue("userinfo", QString(text));
        EXPECT_TRUE(UserInfoServer::getUserInfo().isEmpty()) << text;
        EXPECT_FALSE(UserInfoServer::getUserLoginState()) << text;
    }
    Storage::store().setValue("userinfo", QString(R"({"username":"u1","id":"9"})"));
    EXPECT_EQ(UserInfoServer::getUserInfo().value("id").toString(), "9");
}

TEST_F(StorageTest, LoginStateFollowsTheUserName)
{
    // Logged out only for an empty record or an empty-string username; a record without a
    // username, or with null or a blank, still counts as logged in.
    struct Case {
        const char *record;
        bool loggedIn;
    } cases[] = {
        {"{}", false},
        {R"({"username":""})", false},
        {R"({"username":"138001"})", true},
        {R"({"nickname":"no user name key"})", true},
        {R"({"username":null})", true},
        {R"({"username":" "})", true},
    };
    for (const Case &c : cases) {
        Storage::store().setValue("userinfo", QString(c.record));
        EXPECT_EQ(UserInfoServer::getUserLoginState(), c.loggedIn) << c.record;
    }
    Storage::removeData("userinfo");
    // With the entry removed the state is false too.
    EXPECT_FALSE(UserInfoServer::getUserLoginState());
}

TEST_F(StorageTest, TokenRecordIsStoredProtected)
{
    const QJsonObject record{{"token", "secret-token-123"}, {"expire_time", "1700000000"}};
    Storage::setData("tokeninfo", record);

    const QString entry = raw("tokeninfo").toString();
    EXPECT_FALSE(entry.contains("secret-token-123"));
    // Not even the member name shows in the entry: it is base64 of a protected blob.
    EXPECT_FALSE(entry.contains("token"));
    const auto blob = QByteArray::fromBase64Encoding(entry.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(blob);
    // Opening the blob with dpapi must give the original record back as JSON.
    const dpapi::Unprotected opened = dpapi::unprotect(*blob);
    EXPECT_EQ(QJsonDocument::fromJson(opened.data).object(), record);

    EXPECT_EQ(TokenInfo::getTokenInfo(), record);
    // Deleting the token removes the entry itself, not just its contents.
    TokenInfo::delToken();
    EXPECT_TRUE(TokenInfo::getTokenInfo().isEmpty());
    EXPECT_FALSE(Storage::store().contains("tokeninfo"));
}

TEST_F(StorageTest, PlainTokenEntryIsStillReadAndRewrittenProtected)
{
    // An entry in plain JSON text is still read.
    Storage::store().setValue("tokeninfo", QString(R"({"token":"old","expire_time":"null"})"));
    EXPECT_EQ(TokenInfo::getTokenInfo().value("token").toString(), "old");

    // Writing the same record back stores it protected, and it still reads the same.
    Storage::replaceData("tokeninfo", TokenInfo::getTokenInfo());
    EXPECT_FALSE(raw("tokeninfo").toString().contains("old"));
    EXPECT_EQ(TokenInfo::getTokenInfo().value("token").toString(), "old");
}

TEST_F(StorageTest, TokenEntryThatNoKeyOpensReadsAsNothing)
{
    // Protected under a user key that is gone (another account, a wiped key).
    Storage::setData("tokeninfo", QJsonObject{{"token", "t"}, {"expire_time", "e"}});
    // With the user's key file gone, the protected entry cannot be opened and reads as empty.
    ASSERT_TRUE(QFile::remove(dpapi::keyFilePath(dpapi::Scope::CurrentUser)));
    EXPECT_TRUE(TokenInfo::getTokenInfo().isEmpty());
    // Base64 that is no blob, and a blob altered in one byte.
    Storage::setData("tokeninfo", QJsonObject{{"token", "t"}, {"expire_time", "e"}});
    QByteArray blob = QByteArray::fromBase64(raw("tokeninfo").toString().toLatin1());
    // Flips one bit in the last byte, so the altered blob must not open.
    blob[blob.size() - 1] = char(blob[blob.size() - 1] ^ 0x40);
    Storage::store().setValue("tokeninfo", QString::fromLatin1(blob.toBase64()));
    EXPECT_TRUE(TokenInfo::getTokenInfo().isEmpty());
    // Valid base64 that is no blob also reads as nothing.
    Storage::store().setValue("tokeninfo", QString("AAAAAAAA"));
    EXPECT_TRUE(TokenInfo::getTokenInfo().isEmpty());
}

TEST_F(StorageTest, LanguageFlagAbsentReadsAsNothingAndNumbersStayNumbers)
{
    // "Absent reads as 1" is the reader's default; here the stored side: absent
    // is nothing, a stored 2 is the number 2.
    EXPECT_FALSE(Storage::getData("languageFlag").has_value());
    // Stored as the text "2" and read back as a JSON number, which QJsonValue holds as a double.
    Storage::replaceData("languageFlag", 2);
    EXPECT_EQ(raw("languageFlag").toString(), "2");
    EXPECT_TRUE(Storage::getData("languageFlag")->isDouble());
}

// The store holds the phone, e-mail, nickname and "sole_num": its file is the
// user's alone (0600) in a folder of the user's alone (0700), also when both
// were made wider before the store was opened, and they stay so after writes.
TEST_F(StorageTest, StoreFileAndFolderAreTheUsersAlone)
{
    // The mode of a path, masked to its permission bits; a failed stat is recorded as a test
    // failure.
    const auto mode = [](const QString &path) {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        return st.st_mode & 07777;
    };
    Storage::setData("userinfo", QJsonObject{{"moblie", "+8613800000000"}, {"sole_num", "s"}});
    Storage::store().sync();
    const QString file = Storage::store().fileName();
    const QString folder = QFileInfo(file).absolutePath();
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(folder), 0700u);

    // Wider modes of an earlier run: the next opening narrows them.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    // Destroying the store makes the next Storage call open the file again.
    delete &Storage::store();
    Storage::setData("lastBindPhoneTime", QJsonValue("2025-1-5"));
    Storage::store().sync();
    EXPECT_EQ(Storage::store().fileName(), file);
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(folder), 0700u);
    // The reopened store reads what the earlier one wrote.
    EXPECT_EQ(UserInfoServer::getUserInfo().value("sole_num").toString(), "s") << "the reopened store reads the file";

    // A store made afresh: file and folder are made private.
    delete &Storage::store();
    // File and folder are removed, so the next write must create both with private modes.
    ASSERT_TRUE(QFile::remove(file));
    ASSERT_TRUE(QDir(folder).removeRecursively());
    Storage::setData("lastBindPhoneTime", QJsonValue("2025-1-6"));
    Storage::store().sync();
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(folder), 0700u);
}
