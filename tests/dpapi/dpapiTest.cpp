/*
 * Tests the dpapi module's protect and unprotect calls and the key files behind them. The cases
 * cover round trips with descriptions, 32-byte owner-only key files made on first use, refusal of
 * altered or malformed blobs, separate keys per scope, and refusal of key files or folders that
 * other users own or may change. The DpapiKeys fixture points both scopes' key paths into a fresh
 * temporary folder, through MIREL_DPAPI_USER_KEY and MIREL_DPAPI_MACHINE_KEY, and restores the old
 * values after each test. Some tests fork children, either to race key creation or, as root, to
 * act as another user. Cases that need root are skipped for other users.
 */
#include "dpapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

using namespace mirel::dpapi;

namespace {

// Points both scopes' key files into a fresh folder for one test.
class DpapiKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed temporary folder stops the test before any key path points at it.
        ASSERT_TRUE(dir.isValid());
        oldUser = qgetenv("MIREL_DPAPI_USER_KEY");
        oldMachine = qgetenv("MIREL_DPAPI_MACHINE_KEY");
        qputenv("MIREL_DPAPI_USER_KEY", userKey().toUtf8());
        qputenv("MIREL_DPAPI_MACHINE_KEY", machineKey().toUtf8());
    }
    void TearDown() override
    {
        // The saved values are put back so that later tests see the environment from before.
        qputenv("MIREL_DPAPI_USER_KEY", oldUser);
        qputenv("MIREL_DPAPI_MACHINE_KEY", oldMachine);
    }
    // The user key sits two folders deep, and neither folder exists yet, so first use must create
    // the whole chain.
    QString userKey() const { return dir.path() + "/u/deeper/user.key"; }
    QString machineKey() const { return dir.path() + "/m/machine.key"; }

    QTemporaryDir dir;
    QByteArray oldUser, oldMachine;
};

// The path in the file-system encoding, for the POSIX calls below.
QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// The error protect or unprotect gave, or "" when they succeeded.
std::string failureOf(const std::function<void()> &call)
{
    // Only Error is caught; any other exception passes through and fails the test.
    try {
        call();
    } catch (const Error &e) {
        return e.what();
    }
    return {};
}

mode_t modeOf(const QString &path)
{
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    // Masked to the permission bits plus setuid, setgid and sticky, so a folder made 01777 reads
    // back as 01777 without its file-type bits.
    return st.st_mode & 07777;
}

} // namespace

TEST_F(DpapiKeys, RoundTripsEveryScopeWithItsDescription)
{
    // The size is given explicitly because the data starts with a zero byte, where a plain C
    // string would end.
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
    // The cases cover both scopes, a non-ASCII description, empty data with an empty description,
    // and a 70000-byte payload.
    for (const Case &c : cases) {
        const QByteArray blob = protect(c.data, c.description, c.scope);
        // Skipped for the empty case, where the slice would be empty and so found in any blob; for
        // the 70000-byte payload it checks that no run of eight 'x' appears.
        if (c.data.size() >= 8) {
            EXPECT_FALSE(blob.contains(c.data.mid(3, 8))) << "plain text visible in the blob";
        }
        const Unprotected back = unprotect(blob);
        // Both the data and the description must come back unchanged.
        EXPECT_EQ(back.data, c.data);
        EXPECT_EQ(back.description, c.description);
    }
}

TEST_F(DpapiKeys, KeyFilesAreMadeOnFirstUseOwnerOnly)
{
    // The fixture starts with no key file at all.
    EXPECT_FALSE(QFile::exists(userKey()));
    const QByteArray a = protect("secret", "d", Scope::CurrentUser);
    ASSERT_TRUE(QFile::exists(userKey()));
    EXPECT_FALSE(QFile::exists(machineKey())) << "only the scope used gets a key";
    EXPECT_EQ(modeOf(userKey()), 0600u);
    // Every folder made on the way to the key gets 0700, not only the last one.
    EXPECT_EQ(modeOf(dir.path() + "/u"), 0700u);
    EXPECT_EQ(modeOf(dir.path() + "/u/deeper"), 0700u);
    // The key file holds exactly 32 bytes.
    EXPECT_EQ(QFileInfo(userKey()).size(), 32);

    QFile f(userKey());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray key = f.readAll();
    f.close();

    // A second seal reuses the key but not the nonce.
    const QByteArray b = protect("secret", "d", Scope::CurrentUser);
    EXPECT_NE(a, b);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The second protect left the key file's content as it was.
    EXPECT_EQ(f.readAll(), key);
    EXPECT_EQ(unprotect(a).data, "secret");
    EXPECT_EQ(unprotect(b).data, "secret");

    // The machine key is made only now, on the first machine-scope call, with the same modes as
    // the user key.
    protect("m", "", Scope::LocalMachine);
    EXPECT_EQ(modeOf(machineKey()), 0600u);
    EXPECT_EQ(modeOf(dir.path() + "/m"), 0700u);
}

TEST_F(DpapiKeys, EveryAlteredByteIsRefused)
{
    const QByteArray blob = protect("payload bytes", "desc", Scope::CurrentUser);
    // Flipping the lowest bit of each byte in turn, header bytes included, must make unprotect
    // throw Error rather than return altered data.
    for (qsizetype i = 0; i < blob.size(); ++i) {
        QByteArray bad = blob;
        bad[i] = char(bad[i] ^ 0x01);
        EXPECT_THROW(unprotect(bad), Error) << "byte " << i;
    }
    // Empty, truncated, extended, plain JSON and all-zero inputs must be refused as well.
    const QByteArray malformed[] = {QByteArray(), blob.left(4), blob.left(blob.size() - 1),
                                    blob + "x", QByteArray("{\"token\":\"abc\"}"), QByteArray(200, '\0')};
    for (const QByteArray &m : malformed)
        EXPECT_THROW(unprotect(m), Error) << m.toHex().toStdString();
}

TEST_F(DpapiKeys, ScopesUseSeparateKeys)
{
    const QByteArray user = protect("u", "", Scope::CurrentUser);
    // The machine key is made first, so the relabelled blob fails against a wrong key rather than
    // a missing one.
    protect("m", "", Scope::LocalMachine);
    // Relabel the user blob as a machine blob: the machine key must not open it.
    QByteArray relabelled = user;
    relabelled[4] = 2;
    EXPECT_THROW(unprotect(relabelled), Error);
}

TEST_F(DpapiKeys, MissingOrReplacedKeyRefusesOldBlobs)
{
    const QByteArray blob = protect("data", "", Scope::CurrentUser);
    // Deleting the key file must leave the old blob unreadable.
    ASSERT_TRUE(QFile::remove(userKey()));
    EXPECT_THROW(unprotect(blob), Error);
    EXPECT_FALSE(QFile::exists(userKey())) << "unprotect must not make a key";

    protect("other", "", Scope::CurrentUser); // makes a new key
    // The key made at the previous step differs from the deleted one, so the old blob still fails.
    EXPECT_THROW(unprotect(blob), Error);
}

TEST_F(DpapiKeys, BrokenKeyFileIsNotOverwritten)
{
    QDir().mkpath(QFileInfo(userKey()).absolutePath());
    QFile f(userKey());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("short");
    f.close();
    // Mode 0600 keeps the permission checks satisfied, so the only fault left is the five-byte
    // content.
    ASSERT_TRUE(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    try {
        protect("x", "", Scope::CurrentUser);
        ADD_FAILURE() << "a five-byte key was used";
    } catch (const Error &e) {
        // The message is compared exactly, with the key path as set by the fixture.
        EXPECT_EQ(std::string(e.what()), ("key file " + userKey() + " is not a key").toStdString());
    }
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // protect neither fixed nor replaced the bad file.
    EXPECT_EQ(f.readAll(), "short");
}

TEST(DpapiKeyPath, DefaultsAndOverrides)
{
    // This test has no fixture, so it saves and restores the variables itself.
    const QByteArray oldUser = qgetenv("MIREL_DPAPI_USER_KEY");
    const QByteArray oldMachine = qgetenv("MIREL_DPAPI_MACHINE_KEY");
    qunsetenv("MIREL_DPAPI_USER_KEY");
    qunsetenv("MIREL_DPAPI_MACHINE_KEY");
    // With no override, the user key lives under XDG_DATA_HOME/mirel and the machine key at a
    // fixed path under /var/lib.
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
        // Each child seals its own number with the machine key, whose file does not exist yet, so
        // up to eight processes may try to create it at once.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // rc starts at 1 so an exception or a short write reports failure; _exit ends the
            // child without running destructors, which would otherwise remove the parent's
            // temporary folder.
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
        // Every child must have exited normally with 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < kChildren; ++i) {
        QFile in(dir.path() + QStringLiteral("/blob%1").arg(i));
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        // Each blob was sealed with whichever key its child saw, and each must open with the
        // single key now in place, giving back that child's number.
        EXPECT_EQ(unprotect(in.readAll()).data, QByteArray::number(i)) << "child " << i;
    }
    // A single file in the machine key folder means no temporary key files were left by the race.
    EXPECT_EQ(QDir(dir.path() + "/m").entryList(QDir::Files).size(), 1) << "no temporary key files left";
}

// A key file and its folder are trusted only when nobody but this user (or
// root) owns them or may change them, and nobody else may read the key.
TEST_F(DpapiKeys, UnsafeKeyFilesAndFoldersAreRefused)
{
    // Cases that change owners need root; as a normal user they are skipped.
    const bool root = ::geteuid() == 0;
    struct Paths {
        QString base, folder, key;
    };
    struct Case {
        const char *name;
        bool needsRoot;
        std::function<void(const Paths &)> spoil;
        const char *error; // nothing: the key is used; {key} and {folder} stand for the paths
        QString viaLink = {}; // the key path given through this symbolic link to the folder
    } cases[] = {
        {"0600 in a 0700 folder", false, [](const Paths &) {}, nullptr},
        {"folder 0755 others may read", false, [](const Paths &p) { ::chmod(native(p.folder), 0755); }, nullptr},
        {"file owned by another user", true, [](const Paths &p) { ::chown(native(p.key), 65534, 65534); },
         "key file {key} is owned by user 65534; it must be owned by this user or root"},
        {"file 0644", false, [](const Paths &p) { ::chmod(native(p.key), 0644); },
         "key file {key} is open to other users (mode 0644); it must be 0600"},
        {"file 0640", false, [](const Paths &p) { ::chmod(native(p.key), 0640); },
         "key file {key} is open to other users (mode 0640); it must be 0600"},
        {"root's file 0640 shared with a group", true,
         [](const Paths &p) {
             ::chown(native(p.key), 0, 65534);
             ::chmod(native(p.key), 0640);
         },
         nullptr},
        {"root's file 0660 shared with a group", true,
         [](const Paths &p) {
             ::chown(native(p.key), 0, 65534);
             ::chmod(native(p.key), 0660);
         },
         "key file {key} is open to other users (mode 0660); it must be 0600"},
        {"root's file 0644 of a group", true,
         [](const Paths &p) {
             ::chown(native(p.key), 0, 65534);
             ::chmod(native(p.key), 0644);
         },
         "key file {key} is open to other users (mode 0644); it must be 0600"},
        {"file 0620", false, [](const Paths &p) { ::chmod(native(p.key), 0620); },
         "key file {key} is open to other users (mode 0620); it must be 0600"},
        {"file 0602", false, [](const Paths &p) { ::chmod(native(p.key), 0602); },
         "key file {key} is open to other users (mode 0602); it must be 0600"},
        {"folder 0777", false, [](const Paths &p) { ::chmod(native(p.folder), 0777); },
         "key folder {folder} can be written by other users (mode 0777); it must not be"},
        {"folder 0775", false, [](const Paths &p) { ::chmod(native(p.folder), 0775); },
         "key folder {folder} can be written by other users (mode 0775); it must not be"},
        {"folder 1777 like /tmp", false, [](const Paths &p) { ::chmod(native(p.folder), 01777); },
         "key folder {folder} can be written by other users (mode 01777); it must not be"},
        {"folder owned by another user", true, [](const Paths &p) { ::chown(native(p.folder), 65534, 65534); },
         "key folder {folder} is owned by user 65534; it must be owned by this user or root"},
        {"key file is a link to a good key", false,
         [](const Paths &p) {
             // The real key is moved aside within the case folder and the key path becomes a link
             // to it, so the content is valid and only the link can be refused.
             const QString real = p.base + "/real.key";
             ::rename(native(p.key), native(real));
             ::symlink(native(real), native(p.key));
         },
         "key file {key} is a symbolic link; it must be the file itself"},
        // The folder's own mode counts, never the link's (always 0777).
        {"folder reached through a link", false, [](const Paths &) {}, nullptr, "link"},
        {"loose folder reached through a link", false, [](const Paths &p) { ::chmod(native(p.folder), 0777); },
         "key folder {folder} can be written by other users (mode 0777); it must not be", "link"},
    };
    // i counts only the cases that run, and each one gets a fresh case folder.
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root)
            continue;
        Paths p;
        p.base = dir.path() + QStringLiteral("/case%1").arg(i++);
        ASSERT_TRUE(QDir().mkpath(p.base));
        const QString real = p.base + "/keys";
        p.folder = real;
        // With viaLink, the key path runs through a symbolic link to the real keys folder, which
        // mkdir creates as 0700.
        if (!c.viaLink.isEmpty()) {
            p.folder = p.base + "/" + c.viaLink;
            ASSERT_EQ(::mkdir(native(real), 0700), 0);
            ASSERT_EQ(::symlink(native(real), native(p.folder)), 0);
        }
        p.key = p.folder + "/user.key";
        qputenv("MIREL_DPAPI_USER_KEY", p.key.toUtf8());
        // The key is made and used once while everything is sound and is spoiled only afterwards,
        // so each refusal comes from the spoiling alone.
        const QByteArray blob = protect("secret", "d", Scope::CurrentUser);
        // The mode is read through the real folder, so it does not depend on the link.
        ASSERT_EQ(modeOf(real + "/user.key"), 0600u);
        c.spoil(p);

        // An accepted case must open the existing blob and also seal a new one. By the cases
        // above, a 0755 folder passes, and so does a root-owned key at 0640, while the same mode
        // on a key this user owns is refused.
        if (!c.error) {
            EXPECT_EQ(failureOf([&] { EXPECT_EQ(unprotect(blob).data, "secret"); }), "");
            EXPECT_EQ(failureOf([&] { protect("again", "d", Scope::CurrentUser); }), "");
            continue;
        }
        const std::string want =
            QString::fromLatin1(c.error).replace("{key}", p.key).replace("{folder}", p.folder).toStdString();
        // unprotect and protect must both fail with the same message, with the paths filled in as
        // given, the link included.
        EXPECT_EQ(failureOf([&] { unprotect(blob); }), want);
        EXPECT_EQ(failureOf([&] { protect("again", "d", Scope::CurrentUser); }), want);
    }
}

TEST_F(DpapiKeys, NoKeyIsMadeInAFolderOthersControl)
{
    struct Case {
        const char *name;
        bool needsRoot;
        std::function<void(const QByteArray &)> spoil;
        const char *reason;
    } cases[] = {
        {"folder 0777", false, [](const QByteArray &f) { ::chmod(f, 0777); }, "can be written by other users"},
        {"folder 0770", false, [](const QByteArray &f) { ::chmod(f, 0770); }, "can be written by other users"},
        {"folder owned by another user", true, [](const QByteArray &f) { ::chown(f, 65534, 65534); },
         "is owned by user 65534"},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        // A fresh, empty 0700 folder for each case, spoiled before any key exists in it.
        const QString folder = dir.path() + QStringLiteral("/fresh%1").arg(i++);
        ASSERT_EQ(::mkdir(native(folder), 0700), 0);
        c.spoil(native(folder));
        qputenv("MIREL_DPAPI_USER_KEY", (folder + "/user.key").toUtf8());
        const std::string error = failureOf([&] { protect("x", "d", Scope::CurrentUser); });
        // The error must name the folder and the reason, and a 0770 folder counts as writable by
        // others because its group may write; no key file may be left behind.
        EXPECT_NE(error.find("key folder " + folder.toStdString() + " " + c.reason), std::string::npos) << error;
        EXPECT_TRUE(QDir(folder).isEmpty()) << "a key was made in the folder";
    }
}

// Root may own the folder of another user's key (an administrator made it):
// seen from that user, a root-owned folder is trusted, a third user's is not.
TEST_F(DpapiKeys, ARootOwnedFolderIsTrustedByTheKeysUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two other users";
    // The temporary folder is opened to others so that the child, once it has dropped privileges,
    // can reach the folders below it.
    ASSERT_EQ(::chmod(native(dir.path()), 0755), 0);
    struct Case {
        const char *name;
        uid_t folderOwner;
        int want; // 0: the blob opened; 1: refused for the folder's owner
    } cases[] = {
        {"root's folder", 0, 0},
        {"a third user's folder", 65533, 1},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = dir.path() + QStringLiteral("/shared%1").arg(i++);
        const QString key = folder + "/user.key";
        qputenv("MIREL_DPAPI_USER_KEY", key.toUtf8());
        // Running as root, protect creates the folder and the key. The folder is then made 0755
        // and given to the case's owner, and the key is given to user 65534, which the child then
        // becomes.
        const QByteArray blob = protect("secret", "d", Scope::CurrentUser);
        ASSERT_EQ(::chmod(native(folder), 0755), 0);
        ASSERT_EQ(::chown(native(folder), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::chown(native(key), 65534, 65534), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 3;
            // The group ids are dropped before the user id, because after giving up root the
            // process could no longer change its groups. Exit code 3 means the drop failed and 2
            // means some other error.
            if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
                const std::string error = failureOf([&] {
                    if (unprotect(blob).data != "secret")
                        throw Error("wrong data");
                });
                if (error.empty())
                    rc = 0;
                else if (error == "key folder " + folder.toStdString() + " is owned by user 65533; it must be owned by this user or root")
                    rc = 1;
                else
                    rc = 2;
            }
            ::_exit(rc);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // Root's folder must be accepted (0), and the third user's folder refused for its owner
        // (1).
        EXPECT_EQ(WEXITSTATUS(status), c.want);
    }
}
