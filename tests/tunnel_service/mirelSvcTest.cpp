// The real Mirel_svc, run by hand and under the real manager daemon.
#include "coroTest.h"
#include "scmd.h"

#include "dpapi.h"
#include "eventLog.h"
#include "manager.h"
#include "registry.h"
#include "ringLog.h"
#include "body/exitCodes.h"
#include "tunnelContract.h"
#include "rootTest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace mirel;

namespace {

const QString keyA = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const QString keyB = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
// No DNS, no endpoint, no routes: nothing in it reaches beyond the test's namespace.
const QByteArray quietConfig =
    ("[Interface]\nPrivateKey = " + keyA + "\nAddress = 10.99.0.2/32\nTable = off\n[Peer]\nPublicKey = " + keyB
     + "\nAllowedIPs = 10.99.0.1/32\n")
        .toUtf8();

QString svcBinary() { return test::binaryDir() + "/tunnel_service/Mirel_svc"; }

// One scratch world: hive, event-log file and configuration folder.
class MirelSvc : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString confDir;
    void SetUp() override
    {
        confDir = dir.path() + "/conf";
        QDir().mkpath(confDir);
        qputenv("MIREL_REGISTRY_ROOT", (dir.path() + "/hive").toUtf8());
        qputenv("MIREL_EVENTLOG_FILE", (dir.path() + "/events.jsonl").toUtf8());
    }
    QString write(const QString &name, const QByteArray &bytes)
    {
        QFile f(confDir + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }
    QList<QJsonObject> events()
    {
        QList<QJsonObject> out;
        QFile f(dir.path() + "/events.jsonl");
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray &l : f.readAll().split('\n'))
                if (!l.isEmpty())
                    out << QJsonDocument::fromJson(l).object();
        return out;
    }
    struct Run {
        int status = -1;
        QString err;
    };
    Run run(const QStringList &args, bool asNobody = false)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(scm::envServiceSocket);
        env.remove(scm::envServiceToken);
        p.setProcessEnvironment(env);
        if (asNobody)
            p.setChildProcessModifier([] {
                if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                    ::_exit(90);
            });
        p.start(svcBinary(), args);
        EXPECT_TRUE(p.waitForFinished(10000));
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromLocal8Bit(p.readAllStandardError())};
    }
    QStringList ringLines()
    {
        QFile f(confDir + "/log.bin");
        QStringList out;
        if (f.open(QIODevice::ReadOnly))
            for (const auto &l : tunnel::readRingLog(f.readAll()))
                out << l.text;
        return out;
    }
};

const QRegularExpression stamp(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "));

} // namespace

// Flags, statuses and standard error when run by hand.
TEST_F(MirelSvc, CommandLineTable)
{
    const QString conf = confDir + "/x.conf";
    struct Case {
        QStringList args;
        int status;
        const char *stderrHas; // nullptr: nothing asked
        bool emptyLogLine;     // ends with the date-time line
    } cases[] = {
        {{"-h"}, 0, "path to Mirel config file", false},
        {{"--help"}, 0, "run as windows service", false},
        {{"-bogus"}, 2, "unrecognized option", false},
        // Flags match whole: an abbreviation is a flag nobody defined.
        {{"-s", "-c", conf}, 2, "unrecognized option '-s'", false},
        {{"-serv", "-config-file", conf}, 2, "unrecognized option '-serv'", false},
        {{"-service", "-config", conf}, 2, "unrecognized option '-config'", false},
        {{"--service", "--config-file=" + conf, "-he"}, 2, "unrecognized option '-he'", false},
        {{"-service=maybe", "-config-file", conf}, 2, "invalid boolean value", false},
        {{"-service", "-config-file"}, 2, "requires an argument", false},
        {{"-config-file", conf}, 1, "Usage:", true},
        {{"-service"}, 1, "Usage:", true},
        {{"-service", "-config-file="}, 1, "Usage:", true},
        {{"-service=false", "--config-file=" + conf}, 1, "Usage:", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Run r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.stderrHas) {
            EXPECT_TRUE(r.err.contains(c.stderrHas)) << r.err.toStdString();
        }
        if (c.status == 2) {
            EXPECT_TRUE(r.err.contains("-config-file")); // the usage follows the message
        }
        if (c.emptyLogLine) {
            const QStringList lines = r.err.split('\n', Qt::SkipEmptyParts);
            ASSERT_FALSE(lines.isEmpty());
            EXPECT_TRUE(stamp.match(lines.last()).hasMatch()) << lines.last().toStdString();
            EXPECT_EQ(lines.last().size(), 20);
        }
    }
    EXPECT_TRUE(events().isEmpty());
    // Even a call for help registered the source, with its three values.
    const auto key = registry::Key::openLocalMachine(QString(eventlog::sourcesKey) + "\\Mirel_svc", registry::Read);
    EXPECT_EQ(key.dword("CustomSource"), 1u);
    EXPECT_EQ(key.string("EventMessageFile"), "%SystemRoot%\\System32\\EventCreate.exe");
    EXPECT_EQ(key.dword("TypesSupported"), 7u);
}

// Paths and names that cannot run at all: one error event each, status 0.
TEST_F(MirelSvc, RefusedPathsAndNamesWriteOneEvent)
{
    struct Case {
        QString file;
        const char *text;
    } cases[] = {
        {"x.conf.txt", "Service run error: Path must end in either .conf.dpapi or .conf"},
        {".conf", "Service run error: Path must end in either .conf.dpapi or .conf"},
        {"CON.conf", "Service run error: Tunnel name is not valid"},
        {"con.conf", "Service run error: Tunnel name is not valid"},
        {"COM1.x.conf", "Service run error: Tunnel name is not valid"},
        {QString(33, 'a') + ".conf", "Service run error: Tunnel name is not valid"},
        {"ok.conf", "Service run error: The service process could not connect to the service controller."},
    };
    // The key exists without its values: still accepted.
    registry::Key::openLocalMachine(eventlog::sourcesKey, registry::Write).createKey("Mirel_svc", registry::Read);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        const QString path = write(c.file, quietConfig);
        const Run r = run({"--service", "--config-file", path});
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        const auto ev = events();
        ASSERT_EQ(ev.size(), ++n);
        EXPECT_EQ(ev.last().value("text").toString(), c.text);
        EXPECT_EQ(ev.last().value("type").toString(), "error");
        EXPECT_EQ(ev.last().value("eventId").toInt(), 1);
        EXPECT_EQ(ev.last().value("source").toString(), "Mirel_svc");
    }
    EXPECT_FALSE(QFile::exists(confDir + "/log.bin")); // the service body never started
}

// Without the right to write the hive: status 1 before any flag is read.
TEST_F(MirelSvc, EventSourceThatCannotBeRegistered)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    registry::Key::openLocalMachine("SOFTWARE", registry::Read); // the hive exists, owned by root
    QFile::setPermissions(dir.path(), QFile::Permissions(0x7755));
    for (const QStringList &args : {QStringList{"-h"}, QStringList{"-service", "-config-file", confDir + "/x.conf"}}) {
        const Run r = run(args, true);
        EXPECT_EQ(r.status, 1);
        const QString line = r.err.trimmed();
        EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
        EXPECT_TRUE(line.endsWith("Could not setup event logger: Access is denied.")) << line.toStdString();
        EXPECT_FALSE(line.contains("Usage"));
    }
}

// Under the manager: service name, states, exit codes and ring log.
ROOT_TEST_F(MirelSvc, UnderTheManager)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the manager's services run as root";
    test::Scmd scmd({.arguments = {"--shutdown-timeout-ms", "5000"}, .wrap = test::Scmd::ownNetwork});
    scm::Manager m(scmd.socket());

    // No folder for the ring log at all: what is in the way of the log is
    // replaced, but a folder that is not there cannot hold it.
    ASSERT_FALSE(QFileInfo::exists(confDir + "/absent"));
    const QByteArray badKey = QByteArray(quietConfig).replace(keyB.toUtf8(), "AAAA");
    struct Case {
        QString path;
        std::uint32_t specific; // 0: the tunnel's own outcome, not fixed here
        const char *ringHas;
        bool looseKey = false; // the machine key file is opened to everyone for this run
    } cases[] = {
        {write("bad.conf", badKey), 2,
         "[TUN] Unable to load configuration from path: Keys must decode to exactly 32 bytes: \"AAAA\""},
        {confDir + "/missing.conf", 2, "[TUN] Unable to load configuration from path: open "},
        {write("other.conf.dpapi", dpapi::protect(quietConfig, "sealed", dpapi::Scope::LocalMachine)), 2,
         "[TUN] Unable to load configuration from path: input name does not match the stored name"},
        {write("loose.conf.dpapi", dpapi::protect(quietConfig, "loose", dpapi::Scope::LocalMachine)), 2,
         "[TUN] Unable to load configuration from path: key file ", true},
        {confDir + "/absent/blk.conf", 1, nullptr},
        {write("plain.conf", quietConfig), 0, "[TUN] [plain] "},
        {write("sealed.conf.dpapi", dpapi::protect(quietConfig, "sealed", dpapi::Scope::LocalMachine)), 0,
         "[TUN] [sealed] "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const QString tunnel = *tunnel::tunnelNameFromPath(c.path);
        scm::ServiceConfig sc;
        sc.name = tunnel::serviceName(tunnel);
        sc.commandLine = {svcBinary(), "-service", "-config-file", c.path};
        m.createOrUpdate(sc);
        const QByteArray key = QFile::encodeName(dpapi::keyFilePath(dpapi::Scope::LocalMachine));
        if (c.looseKey) {
            ASSERT_EQ(::chmod(key.constData(), 0644), 0);
        }
        m.start(sc.name);
        auto [st, ok] = m.waitFor(sc.name, [](const scm::ServiceStatus &s) {
            return s.state == scm::State::Stopped || s.state == scm::State::Running;
        }, 20000);
        if (c.looseKey) {
            ASSERT_EQ(::chmod(key.constData(), 0600), 0);
        }
        ASSERT_TRUE(ok) << scm::stateName(st.state);
        if (st.state == scm::State::Running) {
            EXPECT_EQ(st.controlsAccepted, scm::AcceptStop | scm::AcceptShutdown);
            m.control(sc.name, scm::Control::Stop);
            std::tie(st, ok) = m.waitForState(sc.name, scm::State::Stopped, 40000);
            ASSERT_TRUE(ok);
        }
        if (c.specific) {
            EXPECT_EQ(st.win32ExitCode, scm::err::ServiceSpecificError);
            EXPECT_EQ(st.serviceSpecificExitCode, c.specific);
        }
        // The exit-code rule: 1066 exactly when a step's code is given, and the
        // ring log names that code's text.
        EXPECT_EQ(st.win32ExitCode == scm::err::ServiceSpecificError, st.serviceSpecificExitCode != 0);
        EXPECT_NE(st.win32ExitCode, scm::err::ProcessAborted);
        ASSERT_TRUE(test::waitUntil([&] { return m.query(sc.name).processId == 0; }, std::chrono::seconds(10)));
        if (c.specific == 1)
            continue; // nothing could be logged
        const QStringList lines = ringLines();
        const QString joined = lines.join('\n');
        EXPECT_TRUE(joined.contains("[TUN] Starting MIREL$" + tunnel)) << joined.toStdString();
        if (c.ringHas) {
            EXPECT_TRUE(joined.contains(c.ringHas)) << joined.toStdString();
        }
        if (c.looseKey) {
            EXPECT_TRUE(joined.contains(QFile::decodeName(key) + " is open to other users (mode 0644); it must be 0600"))
                << joined.toStdString();
        }
        if (st.serviceSpecificExitCode) {
            EXPECT_TRUE(joined.contains(tunnel::serviceErrorText(st.serviceSpecificExitCode)));
        }
        if (!c.specific) {
            // After the configuration is loaded every line carries the tunnel's name.
            const qsizetype first = lines.indexOf("[TUN] Starting MIREL$" + tunnel);
            for (qsizetype i = first + 1; i < lines.size(); ++i)
                EXPECT_TRUE(lines[i].startsWith("[TUN] [" + tunnel + "] ")) << lines[i].toStdString();
        }
        QFile::remove(confDir + "/log.bin");
    }
    EXPECT_TRUE(events().isEmpty()); // failures of the tunnel write no event
}

// A path the service refuses: an event, no status of its own, and the manager
// marks the process that left without reporting as aborted.
ROOT_TEST_F(MirelSvc, RefusedPathUnderTheManager)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the manager's services run as root";
    test::Scmd scmd({.arguments = {"--shutdown-timeout-ms", "5000"}, .wrap = test::Scmd::ownNetwork});
    scm::Manager m(scmd.socket());
    scm::ServiceConfig sc;
    sc.name = "MIREL$CON";
    sc.commandLine = {svcBinary(), "-service", "-config-file", write("CON.conf", quietConfig)};
    m.create(sc);
    try {
        m.start(sc.name);
    } catch (const scm::Error &e) {
        EXPECT_EQ(e.code(), scm::err::ProcessAborted);
    }
    auto [st, ok] = m.waitForState(sc.name, scm::State::Stopped, 10000);
    ASSERT_TRUE(ok);
    EXPECT_EQ(st.win32ExitCode, scm::err::ProcessAborted);
    ASSERT_EQ(events().size(), 1);
    EXPECT_EQ(events()[0].value("text").toString(), "Service run error: Tunnel name is not valid");
}
