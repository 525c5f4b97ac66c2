/*
 * Tests the file-backed registry and the event log built on it. The Hive fixture points
 * MIREL_REGISTRY_ROOT and MIREL_EVENTLOG_FILE into a fresh temporary folder, so each test starts
 * with an empty hive and no log. Keys are opened and created through Key, and registry failures
 * surface as registry::Error with a numeric code. Event sources are registered with
 * installAsEventCreate, and EventLog writes one JSON object per line.
 */
#include "eventLog.h"
#include "registry.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace mirel;
using registry::Key;

namespace {
class Hive : public ::testing::Test {
protected:
    QTemporaryDir dir;
    void SetUp() override
    {
        qputenv("MIREL_REGISTRY_ROOT", (dir.path() + "/hive").toUtf8());
        qputenv("MIREL_EVENTLOG_FILE", (dir.path() + "/log/events.jsonl").toUtf8());
    }
    // Returns the registry::Error code, or 0 when the call throws nothing; other exceptions pass
    // through.
    std::uint32_t codeOf(const std::function<void()> &f)
    {
        try {
            f();
        } catch (const registry::Error &e) {
            return e.code();
        }
        return 0;
    }
};
} // namespace

TEST_F(Hive, KeysAndValuesRoundTripWithoutCase)
{
    const Key sw = Key::openLocalMachine("SOFTWARE", registry::Write | registry::Read);
    // existed starts true, so the next check proves that createKey set it to false.
    bool existed = true;
    const Key wg = sw.createKey("WireGuard", registry::Write | registry::Read, &existed);
    EXPECT_FALSE(existed);
    wg.setDword("DangerousScriptExecution", 1);
    wg.setExpandString("Path", "%SystemRoot%\\x");
    // A path with different case, separated by backslashes, reaches the same key, and value names
    // also match regardless of case.
    const Key again = Key::openLocalMachine("software\\WIREGUARD", registry::Read);
    EXPECT_EQ(again.dword("dangerousscriptexecution"), 1u);
    EXPECT_EQ(again.string("PATH"), "%SystemRoot%\\x");
    EXPECT_EQ(again.dword("Missing"), std::nullopt);
    // Reading a string value as a DWORD gives InvalidData rather than a missing value.
    EXPECT_EQ(codeOf([&] { again.dword("Path"); }), registry::err::InvalidData);
    // Creating under a differently cased name finds the existing key and reports it through
    // existed.
    sw.createKey("wireguard", registry::Read, &existed);
    EXPECT_TRUE(existed);
    wg.setDword("DangerousScriptExecution", 0); // replaced, not added
    EXPECT_EQ(again.dword("DangerousScriptExecution"), 0u);

    struct Case {
        const char *what;
        std::function<void()> call;
        std::uint32_t code;
    } cases[] = {
        {"missing key", [] { Key::openLocalMachine("SOFTWARE\\Nope", registry::Read); }, registry::err::FileNotFound},
        {"set on a read-only handle", [&] { again.setDword("x", 1); }, registry::err::AccessDenied},
        {"create below a read-only handle", [&] { again.createKey("sub", registry::Read); }, registry::err::AccessDenied},
        {"empty subkey", [&] { sw.createKey("", registry::Read); }, registry::err::InvalidParameter},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(codeOf(c.call), c.code);
    }
}

// Key names cannot climb out of the hive folder.
TEST_F(Hive, DotNamesStayInsideTheHive)
{
    const Key sw = Key::openLocalMachine("SOFTWARE", registry::Write);
    // Neither a name with .. parts nor one containing a slash may create folders outside the hive
    // or nested folders within it.
    sw.createKey("..\\..\\..\\escaped", registry::Write);
    sw.createKey("a/b", registry::Write);
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/escaped"));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/hive/escaped"));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/hive/HKLM/software/a/b"));
    // The dotted path opens afterwards, so the key was stored under some name inside the hive.
    EXPECT_NO_THROW(Key::openLocalMachine("SOFTWARE\\..\\..\\..\\escaped", registry::Read));
}

TEST_F(Hive, EventSourceRegistrationAndAlreadyExists)
{
    // Registration writes the three values checked below, and 7 is stored as TypesSupported.
    eventlog::installAsEventCreate("Mirel_svc", 7);
    const Key k = Key::openLocalMachine(QString(eventlog::sourcesKey) + "\\Mirel_svc", registry::Read);
    EXPECT_EQ(k.dword("CustomSource"), 1u);
    EXPECT_EQ(k.string("EventMessageFile"), "%SystemRoot%\\System32\\EventCreate.exe");
    EXPECT_EQ(k.dword("TypesSupported"), 7u);

    // A key without the values: the second registration writes nothing.
    const Key app = Key::openLocalMachine(eventlog::sourcesKey, registry::Write);
    // The key is created with no values; registration must still refuse it and must not fill it
    // in.
    app.createKey("Bare", registry::Read);
    try {
        eventlog::installAsEventCreate("Bare", 7);
        ADD_FAILURE() << "no error for an existing key";
    } catch (const eventlog::AlreadyExists &e) {
        EXPECT_TRUE(QString(e.what()).endsWith("registry key already exists")) << e.what();
    }
    EXPECT_EQ(Key::openLocalMachine(QString(eventlog::sourcesKey) + "\\Bare", registry::Read).dword("CustomSource"),
              std::nullopt);
}

// A caller who may not write the hive gets access denied, and may still read.
TEST_F(Hive, UnprivilegedWriterIsDenied)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    eventlog::installAsEventCreate("Mirel_svc", 7);
    // These Qt permission flags give the owner full access and let group and others read and
    // enter, so the child can reach and read the hive below.
    QFile::setPermissions(dir.path(), QFile::Permissions(0x7755));
    const pid_t child = ::fork();
    if (child == 0) {
        // Exit code 90 means privileges could not be dropped; the group is dropped before the
        // user, as in the dpapi test.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(90);
        // Each failed check sets its own bit in the exit status: 1 if registration succeeded, 2
        // for a wrong error code or text, 4 for a wrong value read back, 8 if reading threw.
        int bad = 0;
        try {
            eventlog::installAsEventCreate("Other", 7);
            bad |= 1;
        } catch (const registry::Error &e) {
            if (e.code() != registry::err::AccessDenied || QString(e.what()) != "Access is denied.")
                bad |= 2;
        }
        try {
            if (Key::openLocalMachine(QString(eventlog::sourcesKey) + "\\Mirel_svc", registry::Read).dword("TypesSupported") != 7u)
                bad |= 4;
        } catch (...) {
            bad |= 8;
        }
        ::_exit(bad);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
}

TEST_F(Hive, EventsAreJsonLines)
{
    auto log = eventlog::EventLog::open("Mirel_svc");
    log->report(eventlog::EventType::Error, 0, 1, "Service run error: boom\nsecond line");
    log->info(2, "hello");
    QFile f(dir.path() + "/log/events.jsonl");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    // The newline inside the text is escaped in the JSON, so two events give two lines; splitting
    // after the final newline adds an empty third part.
    ASSERT_EQ(lines.size(), 3); // two lines and the final newline
    const QJsonObject e = QJsonDocument::fromJson(lines[0]).object();
    EXPECT_EQ(e.value("source").toString(), "Mirel_svc");
    EXPECT_EQ(e.value("type").toString(), "error");
    EXPECT_EQ(e.value("eventId").toInt(), 1);
    EXPECT_EQ(e.value("category").toInt(), 0);
    EXPECT_EQ(e.value("text").toString(), "Service run error: boom\nsecond line");
    EXPECT_EQ(QJsonDocument::fromJson(lines[1]).object().value("type").toString(), "information");

    // A log path under /proc/self that cannot be created makes open throw.
    qputenv("MIREL_EVENTLOG_FILE", "/proc/self/no/such/events.jsonl");
    EXPECT_THROW(eventlog::EventLog::open("Mirel_svc"), std::runtime_error);
}
