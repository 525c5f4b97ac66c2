// The tunnel folder that root shares with the manager group: a member writes
// its configuration there and runs its tunnel, and cannot make the service
// read, write, truncate or follow anything but its own files.
#include "coroTest.h"
#include "scmd.h"
#include "users.h"

#include "dpapi.h"
#include "manager.h"
#include "ringLog.h"
#include "rootTest.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace mirel;
using namespace std::chrono_literals;

namespace {

const QString keyA = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const QString keyB = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
// No DNS, no endpoint, no routes; the manager runs in a network of its own.
QByteArray quietConfig(const QString &extra = {})
{
    return ("[Interface]\nPrivateKey = " + keyA + "\nAddress = 10.99.0.2/32\nTable = off\n" + extra
            + "[Peer]\nPublicKey = " + keyB + "\nAllowedIPs = 10.99.0.1/32\n")
        .toUtf8();
}

const test::Credentials member{.groups = {test::kManagerGid}};

class SharedFolder : public ::testing::Test {
protected:
    test::TrustedFolder trusted{{test::binaryDir() + "/tunnel_service/Mirel_svc",
                                 test::binaryDir() + "/tunnel_service/libmirel.so"}};
    QString folder = trusted.file("tunnels");
    std::unique_ptr<test::Scmd> scmd;
    std::unique_ptr<scm::Manager> root;

    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the manager's services run as root";
        ASSERT_TRUE(trusted.isValid());
        // The member's process finds the machine key where the service does.
        qputenv("MIREL_DPAPI_MACHINE_KEY", trusted.file("machine.key").toUtf8());
        scmd = std::make_unique<test::Scmd>(test::ScmdOptions{
            .arguments = {"--shutdown-timeout-ms", "5000", "--manager-group", QString::number(test::kManagerGid),
                          "--tunnel-program", trusted.file("Mirel_svc"), "--tunnel-folder", folder},
            .environment = {"MIREL_DPAPI_MACHINE_KEY=" + trusted.file("machine.key"),
                            "MIREL_REGISTRY_ROOT=" + trusted.file("registry"),
                            "MIREL_EVENTLOG_FILE=" + trusted.file("events.jsonl")},
            .wrap = test::Scmd::ownNetwork});
        QFile::setPermissions(scmd->folder(), QFile::Permissions(0x7777));
        root = std::make_unique<scm::Manager>(scmd->socket());
    }
    void TearDown() override
    {
        root.reset();
        scmd.reset();
        qunsetenv("MIREL_DPAPI_MACHINE_KEY");
    }

    QString configPath(const QString &tunnel) const { return folder + "/" + tunnel + ".conf.dpapi"; }

    // As the member: install, plant and start (an install clears what it
    // finds that is not the member's own file); "" when all that was allowed.
    QString startAsMember(const QString &tunnel, const std::function<QString()> &plant)
    {
        return test::runAs(member, [&]() -> QString {
            try {
                scm::Manager m(scmd->socket());
                scm::ServiceConfig c;
                c.name = "MIREL$" + tunnel;
                c.commandLine = {trusted.file("Mirel_svc"), "-service", "-config-file", configPath(tunnel)};
                m.createOrUpdate(c);
                const QString planted = plant();
                if (!planted.isEmpty())
                    return "planting: " + planted;
                m.start(c.name);
            } catch (const scm::Error &e) {
                if (e.code() != scm::err::ProcessAborted) // it may end before the answer
                    return QString::fromUtf8(e.what());
            }
            return {};
        });
    }

    // Waits for the end (stopping a running one) and gives its code.
    std::uint32_t outcome(const QString &tunnel)
    {
        const QString name = "MIREL$" + tunnel;
        auto [st, ok] = root->waitFor(
            name, [](const scm::ServiceStatus &s) { return s.state == scm::State::Stopped || s.state == scm::State::Running; },
            20000);
        if (st.state == scm::State::Running) {
            root->control(name, scm::Control::Stop);
            std::tie(st, ok) = root->waitForState(name, scm::State::Stopped, 40000);
        }
        EXPECT_TRUE(ok);
        test::waitUntil([&] { return root->query(name).processId == 0; }, 10s);
        return st.serviceSpecificExitCode;
    }

    QString ring() const
    {
        QFile f(folder + "/log.bin");
        QStringList out;
        // Whatever a member planted there is not read (a FIFO would block).
        const QFileInfo info(f.fileName());
        if (info.isFile() && !info.isSymLink() && f.open(QIODevice::ReadOnly))
            for (const auto &l : tunnel::readRingLog(f.readAll()))
                out << l.text;
        return out.join('\n');
    }

    static QString write(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return f.errorString();
        return {};
    }
    QString sealed(const QString &tunnel, const QByteArray &text = quietConfig()) const
    {
        return write(configPath(tunnel), dpapi::protect(text, tunnel, dpapi::Scope::LocalMachine));
    }
};

// A member's own configuration runs, written 0600 by the member; its scripts
// stay off, as only root may turn them on.
ROOT_TEST_F(SharedFolder, AMembersTunnelRunsWithoutItsScripts)
{
    const QString mark = trusted.file("script-ran");
    ASSERT_EQ(startAsMember("own", [&] { return sealed("own", quietConfig("PostUp = touch " + mark + "\n")); }), "");
    EXPECT_EQ(outcome("own"), 0u);
    const QString log = ring();
    EXPECT_TRUE(log.contains("[TUN] [own] ")) << log.toStdString();
    EXPECT_TRUE(log.contains("Skipping execution of script")) << log.toStdString();
    EXPECT_FALSE(QFile::exists(mark));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder + "/log.bin").constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the ring log is root's alone";
}

// What a member plants in place of a configuration is not read.
ROOT_TEST_F(SharedFolder, PlantedConfigurationsAreRefused)
{
    // Root's configuration for another tunnel, and a file a member may not read.
    QDir().mkpath(trusted.file("private"));
    ASSERT_EQ(write(trusted.file("private/theirs.conf.dpapi"),
                    dpapi::protect(quietConfig(), "lnk", dpapi::Scope::LocalMachine)),
              "");
    struct Case {
        const char *tunnel;
        std::function<QString()> plant;
        const char *ringHas;
    } cases[] = {
        {"lnk",
         [&]() -> QString {
             return ::symlink(QFile::encodeName(trusted.file("private/theirs.conf.dpapi")).constData(),
                              QFile::encodeName(configPath("lnk")).constData()) == 0
                        ? QString()
                        : "symlink";
         },
         "is a symbolic link"},
        {"twice",
         [&]() -> QString {
             const QString own = sealed("twice");
             if (!own.isEmpty())
                 return own;
             return ::link(QFile::encodeName(configPath("twice")).constData(),
                           QFile::encodeName(configPath("second")).constData()) == 0
                        ? QString()
                        : "link";
         },
         "has more than one name"},
        {"pipe",
         [&]() -> QString {
             return ::mkfifo(QFile::encodeName(configPath("pipe")).constData(), 0600) == 0 ? QString() : "mkfifo";
         },
         "not a regular file"},
        {"named",
         [&]() -> QString {
             return write(configPath("named"), dpapi::protect(quietConfig(), "other", dpapi::Scope::LocalMachine));
         },
         "input name does not match the stored name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tunnel);
        ASSERT_EQ(startAsMember(c.tunnel, c.plant), "");
        EXPECT_EQ(outcome(c.tunnel), 2u);
        const QString log = ring();
        EXPECT_TRUE(log.contains(c.ringHas)) << log.toStdString();
    }
    // The hard link's second name as a tunnel of its own is refused as well.
    ASSERT_EQ(startAsMember("second", [] { return QString(); }), "");
    EXPECT_EQ(outcome("second"), 2u);
}

// What a member plants as the ring log is taken away unread and the log made
// anew, root's alone: the tunnel runs, and what a link led to is untouched.
ROOT_TEST_F(SharedFolder, PlantedRingLogsAreReplaced)
{
    const QByteArray kept = "root's file, not a ring log\n";
    ASSERT_EQ(write(trusted.file("target"), kept), "");
    const QString log = folder + "/log.bin";
    const auto clear = [&] {
        QFileInfo info(log);
        if (info.isDir() && !info.isSymLink())
            QDir(log).removeRecursively();
        else
            QFile::remove(log);
        for (const QString &aside : QDir(folder).entryList({"log.bin.*"}, QDir::AllEntries | QDir::Hidden))
            QDir(folder + "/" + aside).removeRecursively();
    };
    const auto asideEntries = [&] { return QDir(folder).entryList({"log.bin.*"}, QDir::AllEntries | QDir::Hidden); };
    struct Case {
        const char *what;
        std::function<QString()> plant;
        const char *replaced;
        bool movedAside;
    } cases[] = {
        {"a link to root's file",
         [&]() -> QString {
             return ::symlink(QFile::encodeName(trusted.file("target")).constData(), QFile::encodeName(log).constData())
                        == 0
                        ? QString()
                        : "symlink";
         },
         "a symbolic link", false},
        {"the member's own file", [&] { return write(log, kept); }, "a file of uid 65534", false},
        {"a pipe", [&]() -> QString { return ::mkfifo(QFile::encodeName(log).constData(), 0600) == 0 ? QString() : "mkfifo"; },
         "a FIFO", false},
        {"an empty folder", [&]() -> QString { return QDir().mkdir(log) ? QString() : "mkdir"; }, "a folder", false},
        {"a folder with a file in it",
         [&]() -> QString { return QDir().mkdir(log) ? write(log + "/inside", kept) : "mkdir"; }, "a folder", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        ASSERT_EQ(startAsMember("logged", [&] {
                      const QString own = sealed("logged");
                      return own.isEmpty() ? c.plant() : own;
                  }),
                  "");
        EXPECT_EQ(outcome("logged"), 0u);
        const QString ringText = ring();
        EXPECT_TRUE(ringText.contains("[TUN] [logged] ")) << ringText.toStdString();
        EXPECT_TRUE(ringText.contains(QString("Replaced %1: it was %2").arg(log, c.replaced))) << ringText.toStdString();
        QFile target(trusted.file("target"));
        ASSERT_TRUE(target.open(QIODevice::ReadOnly));
        EXPECT_EQ(target.readAll(), kept);
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(log).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_size, tunnel::RingLog::fileSize);
        // A folder that is not empty is moved out of the way whole, left to its owner.
        const QStringList aside = asideEntries();
        if (c.movedAside) {
            ASSERT_EQ(aside.size(), 1);
            QFile inside(folder + "/" + aside.first() + "/inside");
            ASSERT_TRUE(inside.open(QIODevice::ReadOnly));
            EXPECT_EQ(inside.readAll(), kept);
        } else {
            EXPECT_TRUE(aside.isEmpty()) << aside.join(' ').toStdString();
        }
    }
    clear();
}

} // namespace
