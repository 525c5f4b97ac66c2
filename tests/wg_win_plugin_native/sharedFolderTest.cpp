// The tunnel folder that root shares with the manager group, as one member
// (uid 65534) finds it after another (uid 65533) planted something under the
// configuration's name: the member's connect follows nothing, replaces
// nothing that is not its own, says why and reads disconnected.
#include "asUser.h"
#include "nativeFixture.h"
#include "users.h"
#include "rootTest.h"

#include <QFile>

#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using mirel::VpnStage;
using mirel::channels::ChannelError;
using mirel::test::runTask;

namespace {

constexpr uid_t kMember = mirel::test::kUserUid;
constexpr gid_t kMemberGroup = mirel::test::kUserGid;
constexpr uid_t kOtherMember = 65533;
// Set by root's run for the member's: the shared folder to use.
constexpr const char *kFolderVariable = "MIREL_TEST_SHARED_TUNNELS";
// What the member's run prints of the answer it got, for root's run to read.
constexpr const char *kAnswerMark = "member's answer: ";

const QString kConfig = QStringLiteral(
    "[Interface]\nPrivateKey = aGVsbG8taGVsbG8taGVsbG8taGVsbG8taGVsbG8tISE=\nAddress = 10.66.0.2/32\n\n[Peer]\n"
    "PublicKey = d29ybGQtd29ybGQtd29ybGQtd29ybGQtd29ybGQtISE=\nAllowedIPs = 0.0.0.0/0\nEndpoint = 127.0.0.1:51820\n");

QByteArray fsPath(const QString &path) { return QFile::encodeName(path); }

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Root's scene: a folder root shares with the member's group (root's, 01770,
// as the manager makes it) and the member's own files beside it.
class SharedScene {
public:
    SharedScene()
    {
        ::chmod(fsPath(base.path()).constData(), 0755);
        ok = base.isValid() && QDir().mkdir(tunnels()) && ::chown(fsPath(tunnels()).constData(), 0, kMemberGroup) == 0
             && ::chmod(fsPath(tunnels()).constData(), S_ISVTX | 0770) == 0 && QDir().mkdir(home())
             && write(home() + "/.profile", "the member's own profile\n")
             && write(home() + "/notes", "the member's notes\n")
             && ::chown(fsPath(home() + "/.profile").constData(), kMember, kMemberGroup) == 0
             && ::chown(fsPath(home() + "/notes").constData(), kMember, kMemberGroup) == 0
             && ::chown(fsPath(home()).constData(), kMember, kMemberGroup) == 0 && ::chmod(fsPath(home()).constData(), 0700) == 0;
    }

    QString tunnels() const { return base.path() + "/tunnels"; }
    QString home() const { return base.path() + "/member"; }
    QString config() const { return tunnels() + "/Mirel.conf.dpapi"; }

    // Empties the tunnel folder.
    void clear() const
    {
        for (const QString &name : entries(tunnels())) {
            const QString path = tunnels() + '/' + name;
            if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
                QDir(path).removeRecursively();
            else
                QFile::remove(path);
        }
    }

    static bool write(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }

    bool ok = false;

private:
    QTemporaryDir base;
};

// The member's run: its native half writes into the shared folder.
class SharedTunnelFolder : public mirel::test::NativeFixture {
protected:
    mirel::wgnative::NativeOptions options() const override
    {
        mirel::wgnative::NativeOptions o = NativeFixture::options();
        if (const QString shared = qEnvironmentVariable(kFolderVariable); !shared.isEmpty())
            o.configFolder = shared;
        return o;
    }
    static bool isMembersRun() { return ::geteuid() == kMember && qEnvironmentVariableIsSet(kFolderVariable); }

    // Root's side: runs this case again as the member with the folder given.
    mirel::test::UserRun runAsMember(const SharedScene &scene)
    {
        qputenv(kFolderVariable, fsPath(scene.tunnels()));
        mirel::test::UserRun run = mirel::test::rerunCurrentTestAs(kMember, kMemberGroup);
        qunsetenv(kFolderVariable);
        return run;
    }
};

ROOT_TEST_F(SharedTunnelFolder, WhatAnotherMemberPlantedAsTheConfigurationIsLeftAsItIs)
{
    if (isMembersRun()) {
        static QStringList warnings;
        auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &context, const QString &message) {
            warnings << QString::fromLatin1(context.category) + ": " + message;
        });
        auto &stages = listen();
        runTask(plugin.initialize("Mirel"));
        QString code = "<no error>", message;
        try {
            runTask(plugin.startVpn("127.0.0.1:51820", kConfig, "wg_win_plugin"), 15s);
        } catch (const ChannelError &error) {
            code = error.code();
            message = error.message();
            std::cout << kAnswerMark << message.toStdString() << std::endl;
        }
        qInstallMessageHandler(previous);
        EXPECT_EQ(code, "config_failed");
        // The console says it too.
        EXPECT_EQ(warnings.filter("mirel.plugin: " + message).size(), 1) << warnings.join('\n').toStdString();
        // No tunnel came of it, and the stream says so.
        EXPECT_TRUE(stages.waitFor({VpnStage::disconnected})) << stages.stages.size();
        EXPECT_EQ(runTask(plugin.stage()), VpnStage::disconnected);
        return;
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "root plants what another member would and runs the member's connect";
    SharedScene scene;
    ASSERT_TRUE(scene.ok);
    const QString profile = scene.home() + "/.profile", notes = scene.home() + "/notes";
    struct Case {
        const char *what;
        std::function<bool()> plant; // as root, then given to the other member where it is theirs
        const char *reason;
    } cases[] = {
        {"a link to the member's own file",
         [&] {
             return ::symlink(fsPath(profile).constData(), fsPath(scene.config()).constData()) == 0
                    && ::lchown(fsPath(scene.config()).constData(), kOtherMember, kMemberGroup) == 0;
         },
         "a symbolic link"},
        {"a FIFO",
         [&] {
             return ::mkfifo(fsPath(scene.config()).constData(), 0600) == 0
                    && ::chown(fsPath(scene.config()).constData(), kOtherMember, kMemberGroup) == 0;
         },
         "a FIFO"},
        {"a folder",
         [&] {
             return QDir().mkdir(scene.config()) && ::chown(fsPath(scene.config()).constData(), kOtherMember, kMemberGroup) == 0;
         },
         "a folder"},
        {"the other member's file",
         [&] {
             return SharedScene::write(scene.config(), "the other member's file\n")
                    && ::chown(fsPath(scene.config()).constData(), kOtherMember, kMemberGroup) == 0;
         },
         "a file of uid 65533"},
        {"a second name of the member's own file", [&] { return ::link(fsPath(notes).constData(), fsPath(scene.config()).constData()) == 0; },
         "a file with 2 names"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        scene.clear();
        ASSERT_TRUE(c.plant());
        struct stat before {};
        ASSERT_EQ(::lstat(fsPath(scene.config()).constData(), &before), 0);
        const QByteArray profileBefore = contents(profile), notesBefore = contents(notes);

        const mirel::test::UserRun run = runAsMember(scene);
        ASSERT_TRUE(run.notRun.isEmpty()) << run.notRun.toStdString();
        EXPECT_TRUE(run.passed) << run.process.out.toStdString();
        const QString answer = QString::fromUtf8(run.process.out);
        EXPECT_TRUE(answer.contains(QString("%1cannot write %2: it is %3, not this account's own file")
                                        .arg(kAnswerMark, scene.config(), c.reason)))
            << answer.toStdString();

        // What was planted is still there, and what it led to is untouched.
        struct stat after {};
        ASSERT_EQ(::lstat(fsPath(scene.config()).constData(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(contents(profile), profileBefore);
        EXPECT_EQ(contents(notes), notesBefore);
        // No temporary file was left behind.
        EXPECT_EQ(entries(scene.tunnels()), QStringList{"Mirel.conf.dpapi"});
    }
}

// With nothing in its way the member's connect writes its file as before:
// the member's own, 0600, and nothing else of it left in the folder.
ROOT_TEST_F(SharedTunnelFolder, TheMembersConnectWritesItsOwnFileAndNoTemporaryOne)
{
    if (isMembersRun()) {
        auto &stages = listen();
        runTask(plugin.initialize("Mirel"));
        runTask(plugin.startVpn("127.0.0.1:51820", kConfig, "wg_win_plugin"), 15s);
        ASSERT_TRUE(stages.waitFor({VpnStage::connecting, VpnStage::connected})) << stages.stages.size();
        struct stat st {};
        ASSERT_EQ(::lstat(fsPath(options().configFolder + "/Mirel.conf.dpapi").constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, kMember);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        // Beside the configuration only what the stand-in service writes.
        EXPECT_EQ(entries(options().configFolder), (QStringList{"Mirel.conf.dpapi", "fake-svc.log"}));
        runTask(plugin.stopVpn(), 15s);
        return;
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "root makes the shared folder and runs the member's connect";
    SharedScene scene;
    ASSERT_TRUE(scene.ok);
    const mirel::test::UserRun run = runAsMember(scene);
    ASSERT_TRUE(run.notRun.isEmpty()) << run.notRun.toStdString();
    EXPECT_TRUE(run.passed) << run.process.out.toStdString();
}

} // namespace
