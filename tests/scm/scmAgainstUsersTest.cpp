// The manager against its local users: what one connection, one uid or one
// member of the manager group may make it hold, and what a member may plant
// in the shared tunnel folder for the manager or another member to trip on.
#include "scmFixtures.h"
#include "rootTest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mirel;
using namespace mirel::scm;
using namespace mirel::scmtest;

namespace {

const test::Credentials kMember{.groups = {test::kManagerGid}};
const test::Credentials kOtherMember{.uid = 65533, .gid = 65533, .groups = {test::kManagerGid}};

// A raw connection, for clients that never read what they are sent.
int connectRaw(const QString &socket)
{
    const QByteArray path = QFile::encodeName(socket);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), std::min(size_t(path.size()), sizeof addr.sun_path - 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

long rssKiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// A child that does work as who, tells the parent over `ready` what it has
// to say, and holds on (its connections open) until the parent lets it go;
// then `after` runs, and its result is the child's.
struct Holder {
    pid_t pid = -1;
    int ready = -1;
    int go = -1;
    Holder(const std::optional<test::Credentials> &who, const std::function<std::string()> &work,
           const std::function<bool()> &after = {})
    {
        int r[2], g[2];
        if (::pipe(r) != 0 || ::pipe(g) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(r[0]);
            ::close(g[1]);
            if (who)
                test::becomeUser(*who);
            const std::string said = work() + "\n";
            char c;
            const bool told = ::write(r[1], said.data(), said.size()) == ssize_t(said.size());
            const bool held = ::read(g[0], &c, 1) >= 0;
            ::_exit(told && held && (!after || after()) ? 0 : 1);
        }
        ::close(r[1]);
        ::close(g[0]);
        ready = r[0];
        go = g[1];
    }
    // What the child said, once it said it; nullopt while it has not within timeoutMs.
    std::optional<std::string> said(int timeoutMs)
    {
        pollfd p{ready, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return std::nullopt;
        std::string out;
        char buf[256];
        for (ssize_t n; (n = ::read(ready, buf, sizeof buf)) > 0;) {
            out.append(buf, size_t(n));
            if (out.back() == '\n')
                break;
        }
        return out.substr(0, out.find('\n'));
    }
    // Lets it go; true when it ended well.
    bool release()
    {
        if (pid <= 0)
            return false;
        ::close(go);
        ::close(ready);
        int status = 0;
        const bool ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid = -1;
        return ok;
    }
    ~Holder()
    {
        if (pid > 0)
            release();
    }
};

// Whether a fresh connection's lockStatus is answered within timeoutMs.
bool answers(const QString &socket, int timeoutMs)
{
    detail::LineSocket s;
    if (!s.connectTo(socket) || !s.write({{"op", "lockStatus"}, {"id", 9}}))
        return false;
    const std::optional<QJsonObject> a = s.read(timeoutMs);
    return a && a->value("id").toDouble() == 9 && a->value("error").toDouble(-1) == 0;
}

bool isSocketFile(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Makes the tunnel folder as the manager would, so that a member may plant
// something in it before the manager starts.
void makeTunnelFolder(const QString &folder)
{
    const QByteArray native = QFile::encodeName(folder);
    ASSERT_EQ(::mkdir(native.constData(), 0700), 0);
    ASSERT_EQ(::chown(native.constData(), 0, test::kManagerGid), 0);
    ASSERT_EQ(::chmod(native.constData(), 01770), 0);
}

// A file of the member kUserUid outside the tunnel folder, for links to aim at.
QString victimFile(const test::TrustedFolder &trusted)
{
    const QString path = trusted.file("victim");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write("the member's own") != 16)
        return {};
    f.close();
    if (::chown(QFile::encodeName(path).constData(), test::kUserUid, test::kUserGid) != 0)
        return {};
    return path;
}

QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

// What may lie under a name in the tunnel folder: made by the calling user.
enum class Plant { File, LinkToVictim, Fifo, Folder };

QString plant(Plant kind, const QString &path, const QString &victim)
{
    const QByteArray native = QFile::encodeName(path);
    switch (kind) {
    case Plant::File: {
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        const bool ok = fd >= 0 && ::write(fd, "planted", 7) == 7;
        if (fd >= 0)
            ::close(fd);
        return ok ? QString() : QStringLiteral("cannot make %1").arg(path);
    }
    case Plant::LinkToVictim:
        return ::symlink(QFile::encodeName(victim).constData(), native.constData()) == 0
                   ? QString()
                   : QStringLiteral("cannot link %1").arg(path);
    case Plant::Fifo:
        return ::mkfifo(native.constData(), 0600) == 0 ? QString() : QStringLiteral("cannot make a FIFO %1").arg(path);
    case Plant::Folder: {
        if (::mkdir(native.constData(), 0700) != 0)
            return QStringLiteral("cannot make a folder %1").arg(path);
        return plant(Plant::File, path + "/inside", victim);
    }
    }
    return "unknown";
}

bool exists(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

// A client of uid 65534 that sends queries and never reads the replies: the
// manager stops reading it once its unsent replies pass their bound, so its
// memory stays put, and another client is answered meanwhile.
ROOT_TEST(ScmAgainstUsers, AClientThatReadsNoRepliesIsBounded)
{
    Scmd scmd;
    {
        Manager root(scmd.socket());
        ServiceConfig c;
        c.name = "svc";
        c.commandLine = {testService(), scmd.folder() + "/report.txt"};
        root.create(c);
    }
    QFile::setPermissions(scmd.folder(), QFile::Permissions(0x7777));
    const long before = rssKiB(scmd.pid());
    const QString socket = scmd.socket();
    constexpr qint64 kFlood = 64 << 20;
    const std::string line = R"({"op":"query","name":"svc","id":1})"
                             "\n";
    int fd = -1;
    qint64 sent = 0;
    Holder flood(
        test::Credentials{},
        [&] {
            fd = connectRaw(socket);
            if (fd < 0)
                return std::string("cannot connect");
            std::string chunk;
            while (chunk.size() < (64 << 10))
                chunk += line;
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            // Until it is all sent, or the manager has taken nothing for 3 s.
            while (sent < kFlood) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 3000) <= 0)
                    break;
                // On from where a short write stopped: the lines stay whole.
                const size_t at = size_t(sent % qint64(chunk.size()));
                const ssize_t n = ::write(fd, chunk.data() + at, chunk.size() - at);
                if (n < 0 && errno != EAGAIN)
                    return std::string("write failed");
                sent += std::max<ssize_t>(n, 0);
            }
            return std::to_string(sent);
        },
        // Reading again, it gets an answer to every whole request it sent:
        // the manager paused, it dropped nothing.
        [&] {
            const qint64 wanted = sent / qint64(line.size());
            qint64 lines = 0;
            char buf[64 << 10];
            for (pollfd p{fd, POLLIN, 0}; lines < wanted && ::poll(&p, 1, 10000) > 0;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                lines += std::count(buf, buf + n, '\n');
            }
            std::printf("flood: %lld of %lld requests answered once read\n", qlonglong(lines), qlonglong(wanted));
            std::fflush(stdout);
            return lines == wanted;
        });
    int asked = 0, unanswered = 0;
    qint64 slowestMs = 0;
    std::optional<std::string> taken;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!(taken = flood.said(100)) && std::chrono::steady_clock::now() < deadline) {
        QElapsedTimer t;
        t.start();
        ++asked;
        if (!answers(socket, 1000))
            ++unanswered;
        slowestMs = std::max(slowestMs, t.elapsed());
    }
    ASSERT_TRUE(taken) << "the flood did not end";
    const long during = rssKiB(scmd.pid());
    EXPECT_TRUE(answers(socket, 1000));
    std::printf("flood: %s bytes taken of %lld; manager RSS %ld KiB before, %ld KiB after; other client asked %d "
                "times, slowest %lld ms\n",
                taken->c_str(), qlonglong(kFlood), before, during, asked, qlonglong(slowestMs));
    EXPECT_LT(std::stoll(*taken), kFlood) << "the manager took all there was";
    EXPECT_EQ(unanswered, 0);
    ASSERT_GT(before, 0);
    EXPECT_LT(during - before, 32 * 1024) << "KiB grown";
    EXPECT_TRUE(flood.release());
    EXPECT_TRUE(answers(socket, 1000));
}

// Under a low descriptor limit, connections held by another uid or by root
// use it up or would: the socket file stays, the manager goes on, and root
// is answered once the holders go (another uid's leave root room at once).
ROOT_TEST(ScmAgainstUsers, HeldConnectionsUnderALowDescriptorLimitLeaveTheSocket)
{
    struct Case {
        const char *what;
        std::optional<test::Credentials> holder; // nullopt: root
    } cases[] = {{"uid 65534 holds", test::Credentials{}}, {"root holds", std::nullopt}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Scmd scmd({.wrap = [](const QStringList &argv) { return QStringList{"prlimit", "--nofile=48", "--"} + argv; }});
        QFile::setPermissions(scmd.folder(), QFile::Permissions(0x7777));
        const QString socket = scmd.socket();
        Holder holder(c.holder, [&] {
            int held = 0;
            for (int i = 0; i < 80; ++i)
                held += connectRaw(socket) >= 0; // left open until the holder ends
            return std::to_string(held);
        });
        ASSERT_TRUE(holder.said(10000));
        ::usleep(500 * 1000); // the manager has accepted what it could
        EXPECT_TRUE(isSocketFile(socket));
        EXPECT_EQ(::kill(pid_t(scmd.pid()), 0), 0);
        if (c.holder) {
            EXPECT_TRUE(answers(socket, 1000)) << "root while another uid holds";
        }
        EXPECT_TRUE(holder.release());
        EXPECT_TRUE(test::waitUntil([&] { return answers(socket, 500); }, std::chrono::seconds(10)));
        EXPECT_TRUE(isSocketFile(socket));
    }
}

// An update whose name differs from the stored one only by case is judged as
// it would be stored, under the stored name: a member's with another
// tunnel's file is refused, and the service stays the members' to change.
ROOT_TEST(ScmAgainstUsers, AReCasedUpdateIsJudgedUnderTheStoredName)
{
    TunnelEnv env;
    const ServiceConfig stored = env.tunnel("foo");
    const ServiceConfig recased = env.tunnel("FOO"); // MIREL$FOO on FOO.conf.dpapi
    ServiceConfig recasedName = stored;
    recasedName.name = "MIREL$FOO";
    const std::vector<WireCase> asMember = {
        {"create", createOf(stored), err::Success},
        {"update re-cased, with the re-cased file", updateOf(recased), err::AccessDenied},
        {"update re-cased, with the stored file", updateOf(recasedName), err::Success},
        {"start", named("start", stored.name), err::Success},
    };
    EXPECT_EQ(test::runAs(kMember, [&] { return wrongAnswers(env.scmd.socket(), asMember).join('\n'); }).toStdString(),
              "");
    const auto text = [](const ServiceConfig &c) { return QJsonDocument(c.toJson()).toJson().toStdString(); };
    EXPECT_EQ(text(env.root.queryConfig("MIREL$FOO")), text(stored));
    EXPECT_TRUE(env.root.waitForState(stored.name, State::Stopped, 20000).second);
    const std::vector<WireCase> stillTheMembers = {{"delete", named("delete", stored.name), err::Success}};
    EXPECT_EQ(test::runAs(kMember, [&] { return wrongAnswers(env.scmd.socket(), stillTheMembers).join('\n'); })
                  .toStdString(),
              "");
    EXPECT_FALSE(env.root.exists(stored.name));

    // Root's re-cased update is taken, under the stored name.
    env.root.create(stored);
    env.root.update(recased);
    ServiceConfig expected = recased;
    expected.name = stored.name;
    EXPECT_EQ(text(env.root.queryConfig(stored.name)), text(expected));
}

// A tunnel's configuration left in the shared folder by another member goes
// when the next member installs the service (create, or update once it
// exists: the last connect wins), whatever it is; the caller's own file
// stays. Deleting the service removes its configuration, and only that.
ROOT_TEST(ScmAgainstUsers, AnotherMembersLeftoverConfigurationIsHandedOver)
{
    TunnelEnv env;
    const QString victim = victimFile(env.trusted);
    ASSERT_FALSE(victim.isEmpty());
    enum class Op { Create, Update, Delete };
    struct Case {
        const char *what;
        test::Credentials planter;
        Plant kind;
        Op op;
        bool kept;
    } cases[] = {
        {"another member's file, create", kOtherMember, Plant::File, Op::Create, false},
        {"another member's file, update", kOtherMember, Plant::File, Op::Update, false},
        {"another member's link to the caller's file", kOtherMember, Plant::LinkToVictim, Op::Create, false},
        {"another member's FIFO", kOtherMember, Plant::Fifo, Op::Update, false},
        {"another member's folder", kOtherMember, Plant::Folder, Op::Create, false},
        {"the caller's own link", kMember, Plant::LinkToVictim, Op::Create, false},
        {"the caller's own file, create", kMember, Plant::File, Op::Create, true},
        {"the caller's own file, update", kMember, Plant::File, Op::Update, true},
        {"another member's file, delete", kOtherMember, Plant::File, Op::Delete, false},
        {"the caller's own file, delete", kMember, Plant::File, Op::Delete, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ServiceConfig svc = env.tunnel(QString("t%1").arg(n++));
        const QString file = svc.commandLine.last();
        if (c.op != Op::Create) {
            const std::vector<WireCase> install = {{"install", createOf(svc), err::Success}};
            ASSERT_EQ(test::runAs(kOtherMember,
                                  [&] { return wrongAnswers(env.scmd.socket(), install).join('\n'); })
                          .toStdString(),
                      "");
        }
        ASSERT_EQ(test::runAs(c.planter, [&] { return plant(c.kind, file, victim); }).toStdString(), "");
        const QJsonObject request = c.op == Op::Create   ? createOf(svc)
                                    : c.op == Op::Update ? updateOf(svc)
                                                         : named("delete", svc.name);
        const std::vector<WireCase> asCaller = {{"install", request, err::Success}};
        EXPECT_EQ(
            test::runAs(kMember, [&] { return wrongAnswers(env.scmd.socket(), asCaller).join('\n'); }).toStdString(),
            "");
        EXPECT_EQ(exists(file), c.kept);
        EXPECT_EQ(contentOf(victim), "the member's own");
    }
    EXPECT_TRUE(exists(env.folder + "/log.bin"));
}

// A member's log.bin in the tunnel folder before the manager prepares it
// (a link to its file, a FIFO, a folder, its own file): the manager puts its
// own in place, root's regular file, mode 0600; the link's target is
// untouched, and a member's tunnel gets past its ring log.
ROOT_TEST(ScmAgainstUsers, APlantedRingLogIsReplacedWhenTheFolderIsPrepared)
{
    for (const Plant kind : {Plant::LinkToVictim, Plant::Fifo, Plant::Folder, Plant::File}) {
        SCOPED_TRACE(int(kind));
        QString victim;
        TunnelEnv env([&](TunnelEnv &e) {
            makeTunnelFolder(e.folder);
            victim = victimFile(e.trusted);
            ASSERT_EQ(test::runAs(kMember, [&] { return plant(kind, e.folder + "/log.bin", victim); }).toStdString(),
                      "");
        });
        ASSERT_FALSE(victim.isEmpty());
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(env.folder + "/log.bin").constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(contentOf(victim), "the member's own");

        const ServiceConfig svc = env.tunnel("x");
        const std::vector<WireCase> run = {{"create", createOf(svc), err::Success},
                                           {"start", named("start", svc.name), err::Success}};
        EXPECT_EQ(test::runAs(kMember, [&] { return wrongAnswers(env.scmd.socket(), run).join('\n'); }).toStdString(),
                  "");
        const auto [status, stopped] = env.root.waitForState(svc.name, State::Stopped, 20000);
        EXPECT_TRUE(stopped);
        // 2: no configuration, found after the ring log opened (1 is the log's).
        EXPECT_EQ(status.serviceSpecificExitCode, 2u);
        EXPECT_EQ(contentOf(victim), "the member's own");
    }
}

// The adapter library beside the tunnel program is under the program's rule
// before a member's start, and the program's folders are checked as the path
// resolves: through a link into a folder a user owns, it is not run.
ROOT_TEST(ScmAgainstUsers, AnUntrustedLibraryOrLinkedFolderIsNotRunForTheGroup)
{
    const auto native = [](const QString &p) { return QFile::encodeName(p); };
    struct Case {
        const char *what;
        std::function<void(TunnelEnv &)> before;
        std::uint32_t start;
    } cases[] = {
        {"as installed", {}, err::Success},
        {"the library owned by a user",
         [&](TunnelEnv &e) { ASSERT_EQ(::chown(native(e.trusted.file("libmirel.so")), test::kUserUid, 0), 0); },
         err::AccessDenied},
        {"the library writable by its group",
         [&](TunnelEnv &e) { ASSERT_EQ(::chmod(native(e.trusted.file("libmirel.so")), 0775), 0); }, err::AccessDenied},
        {"the library a link",
         [&](TunnelEnv &e) {
             ASSERT_TRUE(QFile::rename(e.trusted.file("libmirel.so"), e.trusted.file("libmirel.so.1")));
             ASSERT_EQ(::symlink("libmirel.so.1", native(e.trusted.file("libmirel.so"))), 0);
         },
         err::AccessDenied},
        {"the program's folder reached through a link into a user's folder",
         [&](TunnelEnv &e) {
             // trusted/prog -> trusted/user/sub: sub is root's, but its folder is a user's.
             const QString sub = e.trusted.file("user/sub");
             ASSERT_TRUE(QDir().mkpath(sub));
             ASSERT_TRUE(QFile::setPermissions(sub, QFile::Permissions(0x7755)));
             ASSERT_EQ(::chown(native(e.trusted.file("user")), test::kUserUid, test::kUserGid), 0);
             ASSERT_EQ(::chmod(native(e.trusted.file("user")), 0755), 0);
             for (const char *f : {"Mirel_svc", "libmirel.so"})
                 ASSERT_TRUE(QFile::rename(e.trusted.file(f), sub + "/" + f));
             ASSERT_EQ(::symlink(native(sub), native(e.trusted.file("prog"))), 0);
             e.program = e.trusted.file("prog/Mirel_svc");
         },
         err::AccessDenied},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TunnelEnv env(c.before);
        const ServiceConfig svc = env.tunnel("u");
        const std::vector<WireCase> start = {{"create", createOf(svc), err::Success},
                                             {"start", named("start", svc.name), c.start}};
        EXPECT_EQ(test::runAs(kMember, [&] { return wrongAnswers(env.scmd.socket(), start).join('\n'); }).toStdString(),
                  "");
        if (c.start == err::Success) {
            EXPECT_TRUE(env.root.waitForState(svc.name, State::Stopped, 20000).second);
        } else {
            EXPECT_EQ(env.root.query(svc.name).win32ExitCode, err::ServiceNeverStarted);
        }
    }
}

// A member holds at most 8 services: 300 creates sent at once make 8 and are
// refused with 1816 after that, while another client is answered; another
// member and root still create, and a deletion makes room again.
ROOT_TEST(ScmAgainstUsers, AMemberHoldsAtMostEightServices)
{
    TunnelEnv env;
    const QString socket = env.scmd.socket();
    const QString result = test::runAs(kMember, [&] {
        detail::LineSocket burst;
        if (!burst.connectTo(socket))
            return QStringLiteral("cannot connect");
        for (int i = 0; i < 300; ++i) {
            QJsonObject r = createOf(env.tunnel(QString("q%1").arg(i)));
            r.insert("id", i);
            if (!burst.write(r))
                return QStringLiteral("cannot send");
        }
        QElapsedTimer t;
        t.start();
        const bool other = answers(socket, 1000);
        const qint64 otherMs = t.elapsed();
        std::map<std::uint32_t, int> codes;
        for (int i = 0; i < 300; ++i) {
            const std::optional<QJsonObject> a = burst.read(10000);
            if (!a)
                return QStringLiteral("answer %1 missing").arg(i);
            ++codes[std::uint32_t(a->value("error").toDouble(-1))];
        }
        std::printf("quota: another client answered in %lld ms\n", qlonglong(otherMs));
        std::fflush(stdout);
        QStringList out;
        for (const auto &[code, count] : codes)
            out << QStringLiteral("%1x%2").arg(count).arg(code);
        return (other ? QString() : QStringLiteral("another client unanswered; ")) + out.join(' ');
    });
    EXPECT_EQ(result.toStdString(), "8x0 292x1816");
    const std::vector<WireCase> again = {{"a ninth", createOf(env.tunnel("q8")), err::NotEnoughQuota},
                                         {"delete one", named("delete", "MIREL$q0"), err::Success},
                                         {"one more", createOf(env.tunnel("q8")), err::Success},
                                         {"and no more", createOf(env.tunnel("q9")), err::NotEnoughQuota}};
    EXPECT_EQ(test::runAs(kMember, [&] { return wrongAnswers(socket, again).join('\n'); }).toStdString(), "");
    const std::vector<WireCase> other = {{"another member's", createOf(env.tunnel("o1")), err::Success}};
    EXPECT_EQ(test::runAs(kOtherMember, [&] { return wrongAnswers(socket, other).join('\n'); }).toStdString(), "");
    env.root.create(env.tunnel("r1"));
    EXPECT_TRUE(env.root.exists("MIREL$r1"));
}
