// The client's side of the plugin run as a desktop user, down to a real
// tunnel: only the service manager and its services are root. In the
// manager's group the user connects and disconnects; outside it the start is
// refused with error 5 and nothing is made.
#include "coroTest.h"
#include "peerNetwork.h"
#include "scmd.h"
#include "users.h"

#include "manager.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace mirel::test;
using namespace std::chrono_literals;

namespace {

// Fixture for the driver run as a desktop user; PeerNetwork provides the local namespace (local),
// the key pairs (ours, theirs) and the preshared key (psk) used by config().
class PluginAsUser : public ::testing::Test, protected PeerNetwork {
protected:
    PluginAsUser() : PeerNetwork({.tag = "u", .subnet = "10.207.0", .defaultRoute = true}) {}

    // The service program, its library and the driver are listed here; later code reaches them by
    // file name through trusted.file().
    TrustedFolder trusted{{binaryDir() + "/tunnel_service/Mirel_svc", binaryDir() + "/tunnel_service/libmirel.so",
                           binaryDir() + "/tests/wg_win_plugin_e2e/mirel_plugin_driver"}};
    QString folder = trusted.file("tunnels");
    ResolvSandbox box;
    std::unique_ptr<Scmd> scmd;
    QString tunnel = uniqueName("pu");
    QString service = "MIREL$" + tunnel;
    QProcess driver;
    QStringList lines;

    // Runs once per test, before startDriver(). Every path the manager, service and driver share
    // lies under the trusted folder.
    void SetUp() override
    {
        ASSERT_TRUE(trusted.isValid());
        QDir().mkpath(trusted.file("home"));
        // The driver runs with HOME pointing here, so the directory must belong to the user it
        // runs as.
        ASSERT_EQ(::chown(QFile::encodeName(trusted.file("home")).constData(), kUserUid, kUserGid), 0);
        // The manager runs in the local namespace and resolver sandbox, so Mirel_svc inherits
        // both. --manager-group sets which group may start services; the second test relies on
        // this to be refused.
        scmd = std::make_unique<Scmd>(ScmdOptions{
            .folder = trusted.file("scm"),
            .arguments = {"--no-auto-start", "--manager-group", QString::number(kManagerGid), "--tunnel-program",
                          trusted.file("Mirel_svc"), "--tunnel-folder", folder},
            .environment = {"MIREL_DPAPI_MACHINE_KEY=" + trusted.file("machine.key"),
                            "MIREL_REGISTRY_ROOT=" + trusted.file("registry"),
                            "MIREL_EVENTLOG_FILE=" + trusted.file("events.jsonl")},
            .wrap = [this](const QStringList &argv) { return local.wrap(box.wrap(argv)); }});
        // In Qt's flag values, 0x7755 gives owner and user full rights and lets group and others
        // read and enter the folder. That is needed because the driver does not run as its owner.
        QFile::setPermissions(trusted.file("scm"), QFile::Permissions(0x7755));
    }

    // Closing stdin makes the driver's read() return 0, and it then quits on its own. A kill
    // follows only if it has not exited after 5 s.
    void TearDown() override
    {
        if (driver.state() != QProcess::NotRunning) {
            driver.closeWriteChannel();
            if (!driver.waitForFinished(5000))
                driver.kill();
            driver.waitForFinished(2000);
        }
        if (scmd)
            scmd->stop(20000);
    }

    // The environment starts empty, so only these variables reach the driver, and its native half
    // takes its options from them. becomeUser runs in the child before exec, so the driver starts
    // already as `who`.
    void startDriver(const Credentials &who)
    {
        QProcessEnvironment env;
        env.insert("HOME", trusted.file("home"));
        env.insert("PATH", "/usr/bin:/bin");
        env.insert("MIREL_SCM_SOCKET", scmd->socket());
        env.insert("MIREL_TUNNEL_FOLDER", folder);
        env.insert("MIREL_SERVICE_PROGRAM", trusted.file("Mirel_svc"));
        env.insert("MIREL_DPAPI_MACHINE_KEY", trusted.file("machine.key"));
        driver.setProcessEnvironment(env);
        driver.setProcessChannelMode(QProcess::SeparateChannels);
        driver.setChildProcessModifier([who] { becomeUser(who); });
        driver.start(trusted.file("mirel_plugin_driver"), {});
        ASSERT_TRUE(driver.waitForStarted(5000));
        // "ready" is the driver's first line, printed just before its event loop starts.
        ASSERT_TRUE(next("ready"));
    }

    // Reads the driver's lines until one starts with prefix; gives it.
    std::optional<QString> next(const QString &prefix, std::chrono::milliseconds limit = 30s)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            for (qsizetype i = consumed; i < lines.size(); ++i) {
                if (lines[i].startsWith(prefix)) {
                    consumed = i + 1;
                    return lines[i];
                }
            }
            // Lines already read are searched before giving up, so a line that arrived just before
            // the driver exited is still found.
            if (clock.elapsed() > limit.count() || driver.state() == QProcess::NotRunning)
                return std::nullopt;
            driver.waitForReadyRead(100);
            while (driver.canReadLine())
                lines << QString::fromUtf8(driver.readLine()).trimmed();
        }
    }
    // Sends one command and waits for its "ok…" or "error…" answer. Stage lines in between are
    // skipped and left in place.
    std::optional<QString> call(const QString &command, std::chrono::milliseconds limit = 45s)
    {
        driver.write(command.toUtf8() + '\n');
        const qsizetype from = consumed;
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            for (qsizetype i = from; i < lines.size(); ++i)
                if (lines[i].startsWith("ok") || lines[i].startsWith("error"))
                    return lines.takeAt(i);
            if (clock.elapsed() > limit.count() || driver.state() == QProcess::NotRunning)
                return std::nullopt;
            driver.waitForReadyRead(100);
            while (driver.canReadLine())
                lines << QString::fromUtf8(driver.readLine()).trimmed();
        }
    }
    // Holds every stage line since the driver started, which is why later checks list the earlier
    // stages again.
    QStringList stages() const { return lines.filter(QRegularExpression("^stage ")); }
    bool waitForStages(const QStringList &expected)
    {
        // Returns once as many stage lines as expected have arrived. The exact comparison that
        // follows makes a wrong, reordered or extra stage fail.
        waitUntil(
            [&] {
                driver.waitForReadyRead(50);
                while (driver.canReadLine())
                    lines << QString::fromUtf8(driver.readLine()).trimmed();
                return stages().size() >= expected.size();
            },
            30s);
        return stages() == expected;
    }

    QString config() const
    {
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.207.0.2/32\nDNS = 198.51.100.2\nMTU = 1420\n\n"
                              "[Peer]\nPublicKey = %2\nPresharedKey = %3\nAllowedIPs = 0.0.0.0/0\n"
                              "Endpoint = 198.51.100.2:51820\nPersistentKeepalive = 16\n")
            .arg(ours.privateKey, theirs.publicKey, psk);
    }
    // The driver reads one command per line, so the multi-line configuration is sent as base64 and
    // decoded by the driver.
    QString startCommand() const { return "start " + QString::fromLatin1(config().toUtf8().toBase64()); }
    bool ping(const QString &to) const { return local.run({"ping", "-c", "1", "-W", "2", to}, 8000).ok(); }

    qsizetype consumed = 0;
};

TEST_F(PluginAsUser, AMemberOfTheManagerGroupConnectsAndDisconnects)
{
    // Membership in the group passed as --manager-group lets the user start the service.
    startDriver({.groups = {kManagerGid}});
    ASSERT_EQ(call("init " + tunnel), "ok");
    ASSERT_EQ(call(startCommand()), "ok") << lines.join('\n').toStdString();
    ASSERT_TRUE(waitForStages({"stage connecting", "stage connected"})) << lines.join('\n').toStdString();
    EXPECT_TRUE(ping("10.207.0.1"));
    EXPECT_TRUE(box.resolvConf().contains("nameserver 198.51.100.2"));

    // The configuration is the user's alone; the service that runs it is root's.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder + "/" + tunnel + ".conf.dpapi").constData(), &st), 0);
    EXPECT_EQ(st.st_uid, kUserUid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    mirel::scm::Manager manager(scmd->socket());
    // The service's pid is read while it is still running.
    const qint64 pid = manager.query(service).processId;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    // The first field of /proc Uid is the real uid, so this checks that the service runs as root.
    EXPECT_TRUE(status.readAll().contains("\nUid:\t0\t")) << "the service runs as root";
    QFile driverStatus(QStringLiteral("/proc/%1/status").arg(driver.processId()));
    ASSERT_TRUE(driverStatus.open(QIODevice::ReadOnly));
    EXPECT_TRUE(driverStatus.readAll().contains(QStringLiteral("\nUid:\t%1\t").arg(kUserUid).toUtf8()));

    // The second stage list repeats the first two stages, because stages() keeps everything since
    // the start.
    ASSERT_EQ(call("stop"), "ok");
    ASSERT_TRUE(waitForStages({"stage connecting", "stage connected", "stage disconnecting", "stage disconnected"}));
    EXPECT_EQ(manager.query(service).win32ExitCode, 0u);
    EXPECT_FALSE(local.run({"ip", "link", "show", tunnel}).ok());
    EXPECT_FALSE(QFile::exists(folder + "/" + tunnel + ".conf.dpapi"));
    EXPECT_FALSE(box.resolvConf().contains("198.51.100.2"));
}

TEST_F(PluginAsUser, OutsideTheGroupTheStartIsRefusedAndNothingIsMade)
{
    // With no extra groups the driver is outside the manager group.
    startDriver({});
    ASSERT_EQ(call("init " + tunnel), "ok");
    const auto answer = call(startCommand());
    ASSERT_TRUE(answer);
    // The answer has the form "error <code> <details> <message>", as built by the driver's
    // failure().
    EXPECT_TRUE(answer->startsWith("error service_manager 5 ")) << answer->toStdString();
    // Exactly one stage must appear; a "connecting" would make the comparison fail.
    ASSERT_TRUE(waitForStages({"stage disconnected"})) << lines.join('\n').toStdString();
    EXPECT_EQ(call("stage"), "ok disconnected");
    EXPECT_FALSE(mirel::scm::Manager(scmd->socket()).exists(service));
    EXPECT_FALSE(local.run({"ip", "link", "show", tunnel}).ok());
    EXPECT_FALSE(QFile::exists(folder + "/" + tunnel + ".conf.dpapi"));
}

} // namespace
