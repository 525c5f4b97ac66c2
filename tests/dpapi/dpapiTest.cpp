#include "dpapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

using namespace mirel::dpapi;

namespace {

// Points both scopes' key files into a fresh folder for one test.
class DpapiKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        oldUser = qgetenv("MIREL_DPAPI_USER_KEY");
        oldMachine = qgetenv("MIREL_DPAPI_MACHINE_KEY");
        qputenv("MIREL_DPAPI_USER_KEY", userKey().toUtf8());
        qputenv("MIREL_DPAPI_MACHINE_KEY", machineKey().toUtf8());
    }
    void TearDown() override
    {
        qputenv("MIREL_DPAPI_USER_KEY", oldUser);
        qputenv("MIREL_DPAPI_MACHINE_KEY", oldMachine);
    }
    QString userKey() const { return dir.path() + "/u/deeper/user.key"; }
    QString machineKey() const { return dir.path() + "/m/machine.key"; }

    QTemporaryDir dir;
    QByteArray oldUser, oldMachine;
};

mode_t modeOf(const QString &path)
{
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

} // namespace

TEST_F(DpapiKeys, RoundTripsEveryScopeWithItsDescription)
{
    const QByteArray binary("\0\x01\xff{\"token\":\"t\"}\n", 18);
    struct Case {
        Scope scope;
        QByteArray data;
        QString description;
    } cases[] = {
        {Scope::CurrentUser, binary, "tokeninfo"},
        {Scope::LocalMachine, binary, QString::fromUtf8("隧道 config")},
        {Scope::CurrentUser, QByteArray(), QString()},
        {Scope::LocalMachine, QByteArray(70000, 'x'), "big"},
    };
    for (const Case &c : cases) {
        const QByteArray blob = protect(c.data, c.description, c.scope);
        if (c.data.size() >= 8) {
            EXPECT_FALSE(blob.contains(c.data.mid(3, 8))) << "plain text visible in the blob";
        }
        const Unprotected back = unprotect(blob);
        EXPECT_EQ(back.data, c.data);
        EXPECT_EQ(back.description, c.description);
    }
}

TEST_F(DpapiKeys, KeyFilesAreMadeOnFirstUseOwnerOnly)
{
    EXPECT_FALSE(QFile::exists(userKey()));
    const QByteArray a = protect("secret", "d", Scope::CurrentUser);
    ASSERT_TRUE(QFile::exists(userKey()));
    EXPECT_FALSE(QFile::exists(machineKey())) << "only the scope used gets a key";
    EXPECT_EQ(modeOf(userKey()), 0600u);
    EXPECT_EQ(modeOf(dir.path() + "/u"), 0700u);
    EXPECT_EQ(modeOf(dir.path() + "/u/deeper"), 0700u);
    EXPECT_EQ(QFileInfo(userKey()).size(), 32);

    QFile f(userKey());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray key = f.readAll();
    f.close();

    // A second seal reuses the key but not the nonce.
    const QByteArray b = protect("secret", "d", Scope::CurrentUser);
    EXPECT_NE(a, b);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), key);
    EXPECT_EQ(unprotect(a).data, "secret");
    EXPECT_EQ(unprotect(b).data, "secret");

    protect("m", "", Scope::LocalMachine);
    EXPECT_EQ(modeOf(machineKey()), 0600u);
    EXPECT_EQ(modeOf(dir.path() + "/m"), 0700u);
}

TEST_F(DpapiKeys, EveryAlteredByteIsRefused)
{
    const QByteArray blob = protect("payload bytes", "desc", Scope::CurrentUser);
    for (qsizetype i = 0; i < blob.size(); ++i) {
        QByteArray bad = blob;
        bad[i] = char(bad[i] ^ 0x01);
        EXPECT_THROW(unprotect(bad), Error) << "byte " << i;
    }
    const QByteArray malformed[] = {QByteArray(), blob.left(4), blob.left(blob.size() - 1),
                                    blob + "x", QByteArray("{\"token\":\"abc\"}"), QByteArray(200, '\0')};
    for (const QByteArray &m : malformed)
        EXPECT_THROW(unprotect(m), Error) << m.toHex().toStdString();
}

TEST_F(DpapiKeys, ScopesUseSeparateKeys)
{
    const QByteArray user = protect("u", "", Scope::CurrentUser);
    protect("m", "", Scope::LocalMachine);
    // Relabel the user blob as a machine blob: the machine key must not open it.
    QByteArray relabelled = user;
    relabelled[4] = 2;
    EXPECT_THROW(unprotect(relabelled), Error);
}

TEST_F(DpapiKeys, MissingOrReplacedKeyRefusesOldBlobs)
{
    const QByteArray blob = protect("data", "", Scope::CurrentUser);
    ASSERT_TRUE(QFile::remove(userKey()));
    EXPECT_THROW(unprotect(blob), Error);
    EXPECT_FALSE(QFile::exists(userKey())) << "unprotect must not make a key";

    protect("other", "", Scope::CurrentUser); // makes a new key
    EXPECT_THROW(unprotect(blob), Error);
}

TEST_F(DpapiKeys, BrokenKeyFileIsNotOverwritten)
{
    QDir().mkpath(QFileInfo(userKey()).absolutePath());
    QFile f(userKey());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("short");
    f.close();
    EXPECT_THROW(protect("x", "", Scope::CurrentUser), Error);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "short");
}

TEST(DpapiKeyPath, DefaultsAndOverrides)
{
    const QByteArray oldUser = qgetenv("MIREL_DPAPI_USER_KEY");
    const QByteArray oldMachine = qgetenv("MIREL_DPAPI_MACHINE_KEY");
    qunsetenv("MIREL_DPAPI_USER_KEY");
    qunsetenv("MIREL_DPAPI_MACHINE_KEY");
    EXPECT_EQ(keyFilePath(Scope::CurrentUser), qEnvironmentVariable("XDG_DATA_HOME") + "/mirel/dpapi-user.key");
    EXPECT_EQ(keyFilePath(Scope::LocalMachine), "/var/lib/mirel/dpapi-machine.key");
    qputenv("MIREL_DPAPI_USER_KEY", "/tmp/x/u.key");
    qputenv("MIREL_DPAPI_MACHINE_KEY", "/tmp/x/m.key");
    EXPECT_EQ(keyFilePath(Scope::CurrentUser), "/tmp/x/u.key");
    EXPECT_EQ(keyFilePath(Scope::LocalMachine), "/tmp/x/m.key");
    qputenv("MIREL_DPAPI_USER_KEY", oldUser);
    qputenv("MIREL_DPAPI_MACHINE_KEY", oldMachine);
    if (oldUser.isEmpty())
        qunsetenv("MIREL_DPAPI_USER_KEY");
}

TEST_F(DpapiKeys, ProcessesMakingTheKeyAtOnceAgreeOnOne)
{
    // Children race to make the missing key, each sealing one blob; every blob
    // must open with the one key left in place.
    constexpr int kChildren = 8;
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 1;
            try {
                QFile out(dir.path() + QStringLiteral("/blob%1").arg(i));
                const QByteArray blob = protect(QByteArray::number(i), "", Scope::LocalMachine);
                if (out.open(QIODevice::WriteOnly) && out.write(blob) == blob.size())
                    rc = 0;
            } catch (...) {
            }
            ::_exit(rc);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < kChildren; ++i) {
        QFile in(dir.path() + QStringLiteral("/blob%1").arg(i));
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        EXPECT_EQ(unprotect(in.readAll()).data, QByteArray::number(i)) << "child " << i;
    }
    EXPECT_EQ(QDir(dir.path() + "/m").entryList(QDir::Files).size(), 1) << "no temporary key files left";
}
