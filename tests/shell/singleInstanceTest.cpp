// One client per desktop user: the lock and socket in the user's private
// folder, the window a later start brings forward, and the real program
// started twice (and after a crash of the first) with folders of its own.
#include "programRun.h"

#include "service/singleInstance.h"

#include "asUser.h"
#include "netns.h"
#include "rootTest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace mirel;
using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

// A claim made from another thread, as a second process makes it: the first
// answers on this thread's event loop meanwhile.
SingleInstance::Role claimElsewhere(const QString &folder, bool *delivered = nullptr)
{
    // The folder is captured by value because the lambda runs on another thread.
    // std::launch::async forces that separate thread, so the claim's blocking exchange with the
    // first instance does not run on this one.
    auto result = std::async(std::launch::async, [folder] {
        const std::unique_ptr<SingleInstance> s = SingleInstance::claim(folder);
        // Role and delivered are read inside the thread, before the SingleInstance is destroyed at
        // the end of the lambda.
        return std::make_pair(s->role(), s->delivered());
    });
    // wait_for(0ms) only polls, so waitUntil keeps this thread's events turning. Calling get() at
    // once would block the thread the first instance answers on.
    waitUntil([&] { return result.wait_for(0ms) == std::future_status::ready; }, 10s);
    const auto [role, took] = result.get();
    if (delivered)
        *delivered = took;
    return role;
}

// What a client killed with SIGKILL leaves: a socket file nobody listens on.
void leaveStaleSocket(const QString &path)
{
    // The socket is bound but never listened on, then closed. Closing a Unix socket leaves its
    // file on disk, and a connect to that file is refused, just as after a crash.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    qstrncpy(addr.sun_path, QFile::encodeName(path).constData(), sizeof addr.sun_path);
    // bind fails when the path already exists, so a second call on the same path succeeds only if
    // the earlier socket file was removed in between.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo(path).exists());
}

} // namespace

// Only an owner-only folder (0700) lets the claim become first. Any group or other bits make it
// run alone, and then it must create nothing in the folder.
TEST(SingleInstance, OnlyAPrivateFolderOfTheUserHoldsTheLock)
{
    const struct {
        const char *what;
        QFile::Permissions mode;
        SingleInstance::Role role;
    } cases[] = {
        {"0700", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner, SingleInstance::Role::first},
        {"0750", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup,
         SingleInstance::Role::alone},
        {"0777", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::WriteGroup
                     | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther,
         SingleInstance::Role::alone},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        ASSERT_TRUE(QFile::setPermissions(dir.path(), c.mode));
        const std::unique_ptr<SingleInstance> s = SingleInstance::claim(dir.path());
        EXPECT_EQ(s->role(), c.role);
        if (c.role == SingleInstance::Role::alone) {
            EXPECT_TRUE(QDir(dir.path()).isEmpty()) << "nothing made in a folder others may enter";
        }
    }
    // An empty folder path also yields alone.
    EXPECT_EQ(SingleInstance::claim(QString())->role(), SingleInstance::Role::alone);
    // Changing the owner to another user needs root, so this case runs only under root.
    // isPrivateFolder is checked directly as well as through the claim.
    if (::geteuid() == 0) {
        // A folder another user made is not this user's.
        QTemporaryDir theirs;
        ASSERT_EQ(::chown(QFile::encodeName(theirs.path()).constData(), 65534, 65534), 0);
        EXPECT_EQ(SingleInstance::claim(theirs.path())->role(), SingleInstance::Role::alone);
        EXPECT_FALSE(SingleInstance::isPrivateFolder(theirs.path()));
    }
}

// The stale file left before the first claim must not stop it from becoming first. Each later
// claim from another thread is second, is delivered, and raises comeForward once, so the count
// goes to 1 and then 2.
TEST(SingleInstance, ALaterClaimAsksTheFirstAndAStaleSocketStopsNothing)
{
    QTemporaryDir dir;
    const QString socket = QDir(dir.path()).filePath(SingleInstance::socketName);
    leaveStaleSocket(socket);
    std::unique_ptr<SingleInstance> first = SingleInstance::claim(dir.path());
    ASSERT_EQ(first->role(), SingleInstance::Role::first);
    int asked = 0;
    QObject::connect(first.get(), &SingleInstance::comeForward, [&] { ++asked; });
    for (int start = 1; start <= 2; ++start) {
        bool delivered = false;
        EXPECT_EQ(claimElsewhere(dir.path(), &delivered), SingleInstance::Role::second);
        EXPECT_TRUE(delivered);
        EXPECT_EQ(asked, start);
    }
    // A peer that says anything else asks for nothing.
    QLocalSocket other;
    // A peer that connects and writes 200 'x' bytes and a newline is disconnected by the first,
    // and the comeForward count stays at 2.
    other.connectToServer(socket);
    ASSERT_TRUE(other.waitForConnected(2000));
    other.write(QByteArray(200, 'x') + "\n");
    EXPECT_TRUE(waitUntil([&] { return other.state() == QLocalSocket::UnconnectedState; }));
    EXPECT_EQ(asked, 2);

    // The first one gone (its socket file left behind), the next start is the first.
    first.reset();
    // first.reset() must have removed the socket file, or the bind in leaveStaleSocket fails. The
    // new file is again one that nobody listens on.
    leaveStaleSocket(socket);
    first = SingleInstance::claim(dir.path());
    EXPECT_EQ(first->role(), SingleInstance::Role::first);
    EXPECT_EQ(claimElsewhere(dir.path()), SingleInstance::Role::second);
}

using SecondStartInProcess = ProgramStart;

TEST_F(SecondStartInProcess, TheWindowHiddenInTheTrayComesForward)
{
    InProcessSteps steps;
    // The base implementation is called here, bypassing the override that always answers false.
    // The later claim on privateFolder() coming back second shows that this call left the process
    // holding the lock.
    ASSERT_FALSE(steps.ProgramSteps::handOverToRunningClient()) << "the first start runs";
    QWidget window;
    WindowManager::instance().attach(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.hide(); // as the close button does once a main screen was shown
    bool delivered = false;
    // The claim uses the same private folder as the first start, so the request reaches this
    // process, whose WindowManager shows the attached hidden window again.
    EXPECT_EQ(claimElsewhere(SingleInstance::privateFolder(), &delivered), SingleInstance::Role::second);
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(waitUntil([&] { return window.isVisible(); }));
}

namespace {

// A file's state for a before-and-after comparison: whether it exists, its contents and its
// modification time to the nanosecond, so rewriting the same bytes still counts as a change. Two
// missing files compare equal because their fields keep their defaults.
struct FileState {
    bool exists = false;
    QByteArray bytes;
    timespec mtime{};
    bool operator==(const FileState &o) const
    {
        return exists == o.exists && bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec
               && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileState fileState(const QString &path)
{
    FileState s;
    struct stat st {};
    // A failed stat counts as no file, and the state stays at its defaults.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return s;
    s.exists = true;
    s.mtime = st.st_mtim;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        s.bytes = f.readAll();
    return s;
}

// The real program with folders of its own, on the offscreen platform.
class Client {
public:
    // Output and errors are merged and appended as they arrive, so out grows while the test polls
    // it and can be printed when a check fails.
    explicit Client(const QProcessEnvironment &env)
    {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyRead, [this] { out += process.readAll(); });
        process.start(QStringLiteral(MIREL_DESKTOP_PROGRAM), {});
    }
    // Polls the process state while events are processed, which also keeps readyRead filling out.
    bool ended(std::chrono::milliseconds limit) { return waitUntil([&] { return process.state() == QProcess::NotRunning; }, limit); }
    QProcess process;
    QByteArray out;
};

} // namespace

ROOT_TEST(SecondStart, BringsTheRunningWindowForwardExitsAtOnceAndWritesNothing)
{
    // As root, the test enters a namespace of its own, sets MIREL_TEST_OWN_NETNS and runs itself
    // again as user and group 65534. That rerun does the work below. A run that is neither root
    // nor carries the variable is skipped.
    if (::geteuid() == 0) {
        // The program asks its API host for the account at start: inside a
        // namespace of the test's own, with loopback only, nothing leaves.
        NetNs ns(QStringLiteral("one"));
        NetNsScope inside(ns);
        qputenv("MIREL_TEST_OWN_NETNS", "1");
        const UserRun run = rerunCurrentTestAs(65534, 65534);
        // Unset at once so the variable does not reach later tests in this process.
        qunsetenv("MIREL_TEST_OWN_NETNS");
        if (!run.notRun.isEmpty())
            GTEST_SKIP() << run.notRun.toStdString();
        EXPECT_TRUE(run.passed) << "as user 65534: " << run.process.describe().toStdString();
        return;
    }
    if (qEnvironmentVariableIsEmpty("MIREL_TEST_OWN_NETNS"))
        GTEST_SKIP() << "runs the program only inside a network namespace of the test's own (as root)";

    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QDir s(scratch.path());
    // Each folder is made owner-only. The runtime folder holds the socket, and the first test
    // shows that a claim in a folder others may enter runs alone instead of first.
    for (const char *sub : {"home", "config", "runtime"})
        ASSERT_TRUE(s.mkpath(sub) && QFile::setPermissions(s.filePath(sub), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", s.filePath("home"));
    env.insert("XDG_CONFIG_HOME", s.filePath("config"));
    env.insert("XDG_RUNTIME_DIR", s.filePath("runtime"));
    // The program gets no session bus address from this environment.
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    const QString settings = s.filePath("config/Mirel/mirel_desktop.ini");
    const QString socket = QDir(s.filePath("runtime")).filePath(SingleInstance::socketName);

    Client first(env);
    // The socket shows that the first start claimed the runtime folder, and the settings file
    // shows it wrote its settings. Both must exist before the snapshot is taken.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(socket) && QFileInfo::exists(settings); }, 20s))
        << first.out.constData();
    spin(2s); // its start-up requests have failed by now
    // The snapshot is taken after the wait, so writes by the first start itself are not blamed on
    // the second starts.
    const FileState before = fileState(settings);
    const QStringList filesBefore = QDir(s.filePath("config/Mirel")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        Client second(env);
        ASSERT_TRUE(second.ended(10s)) << "the second start ends at once";
        EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.process.exitCode(), 0) << second.out.constData();
        EXPECT_TRUE(second.out.contains("already runs for this user")) << second.out.constData();
        // Each second start adds exactly one such line to the first's output, so the count must
        // equal start.
        EXPECT_TRUE(waitUntil([&] { return first.out.count("a second start: the window comes forward") == start; }))
            << first.out.constData();
    }
    EXPECT_EQ(first.process.state(), QProcess::Running);
    EXPECT_TRUE(fileState(settings) == before) << "the settings file is left as it was";
    EXPECT_EQ(QDir(s.filePath("config/Mirel")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), filesBefore);

    // A first client that crashed leaves its socket; the next start runs.
    first.process.kill();
    ASSERT_TRUE(first.ended(10s));
    ASSERT_TRUE(QFileInfo::exists(socket)) << "the crash left the socket file";
    Client next(env);
    // Still running after 4s means the stale socket did not make it a second start. The start that
    // follows is then second to it.
    EXPECT_FALSE(next.ended(4s)) << "the next start runs: " << next.out.constData();
    Client after(env);
    ASSERT_TRUE(after.ended(10s));
    EXPECT_EQ(after.process.exitCode(), 0) << after.out.constData();
    EXPECT_TRUE(waitUntil([&] { return next.out.contains("a second start: the window comes forward"); }))
        << next.out.constData();
    next.process.terminate();
    next.ended(10s);
}
