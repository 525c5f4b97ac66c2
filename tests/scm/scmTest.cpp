/*
 * Runs the service manager daemon end to end. Most tests start a daemon through Scmd, drive it
 * through Manager, AsyncManager or raw LineSocket requests, and have it launch scm_test_service,
 * whose behavior is picked by the argument after its report path. Env bundles a daemon, the report
 * file that service writes lines into, and a synchronous manager. Root-only tests fork or use
 * runAs to speak as another uid and check answers on the wire through wrongAnswers, where an empty
 * string means every answer was as expected. Results are read from both sides: the status the
 * manager reports and the lines the service wrote.
 */
#include "scmFixtures.h"

#include "dispatcher.h"
#include "manager.h"
#include "rootTest.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mirel;
using namespace mirel::scm;
using mirel::test::Scmd;
using namespace mirel::scmtest;

namespace {

// A daemon that gives its services 5 s to stop when it shuts down.
mirel::test::ScmdOptions daemon(const QStringList &args = {}, const QString &db = {})
{
    // The caller's arguments are appended after the fixed timeout pair. For example,
    // daemon({"--pipe-timeout-ms", "500"}) yields --shutdown-timeout-ms 5000 --pipe-timeout-ms
    // 500.
    return {.database = db, .arguments = QStringList{"--shutdown-timeout-ms", "5000"} + args};
}

// One daemon per Env, with the report file inside that daemon's own folder, so a test reads only
// what its own services wrote. report and mgr are set in the constructor body because both need
// the already-built scmd.
struct Env {
    Scmd scmd;
    QString report;
    std::unique_ptr<Manager> mgr;
    // daemonArgs go through daemon(), so the 5 s shutdown timeout is always present as well.
    explicit Env(const QStringList &daemonArgs = {}) : scmd(daemon(daemonArgs))
    {
        report = scmd.folder() + "/report.txt";
        mgr = std::make_unique<Manager>(scmd.socket());
    }
    // Builds a config whose program is the test service, whose first argument is this Env's report
    // path, and whose remaining arguments choose the service's behavior. For example, config("x",
    // {"normal", "5", "0"}) gives {testService(), report, "normal", "5", "0"}. The demand start
    // type means nothing runs until a start is asked for.
    ServiceConfig config(const QString &name, const QStringList &args, StartType type = StartType::Demand) const
    {
        ServiceConfig c;
        c.name = name;
        c.commandLine = QStringList{testService(), report} + args;
        c.startType = type;
        return c;
    }
    // Returns an empty list while no service has written the file yet. Empty lines are dropped, so
    // the trailing newline adds no entry.
    QStringList reportLines() const
    {
        QFile f(report);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
};

} // namespace

// A service runs, is stopped, and its reported exit codes reach the manager.
TEST(Scm, StopReportsTheServiceExitCodes)
{
    // The Win32 code and the service-specific code the service is told to report when it stops.
    // The ServiceSpecificError cases are the ones where the second number must come back too.
    struct Case {
        std::uint32_t win32, specific;
    } cases[] = {{0, 0}, {err::ServiceSpecificError, 3}, {err::ServiceSpecificError, 16}, {5, 0}};
    Env env;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        // Each case gets a fresh name, MIREL$t0 to MIREL$t3, so one daemon serves all four without
        // a delete in between.
        const QString name = QString("MIREL$t%1").arg(n++);
        env.mgr->create(env.config(name, {"normal", QString::number(c.win32), QString::number(c.specific)}));
        // A service that was never started carries ServiceNeverStarted, not 0. The {0, 0} case can
        // therefore tell a clean stop from no run at all.
        EXPECT_EQ(env.mgr->query(name).win32ExitCode, err::ServiceNeverStarted);
        const ServiceStatus started = env.mgr->start(name);
        EXPECT_NE(started.state, State::Stopped);
        EXPECT_GT(started.processId, 0);
        // waitForState yields the last status seen and whether the state was reached within 5000
        // ms. Only a true flag makes the status worth checking.
        auto [running, ok] = env.mgr->waitForState(name, State::Running, 5000);
        ASSERT_TRUE(ok);
        // In "normal" mode the service accepts STOP and SHUTDOWN once running. This is why the
        // STOP that follows is allowed.
        EXPECT_EQ(running.controlsAccepted, AcceptStop | AcceptShutdown);
        EXPECT_FALSE(running.startedAtBoot);
        env.mgr->control(name, Control::Stop);
        auto [stopped, ok2] = env.mgr->waitForState(name, State::Stopped, 5000);
        ASSERT_TRUE(ok2);
        // The codes in the Stopped status are the ones given on the command line. For example,
        // {ServiceSpecificError, 16} comes back as win32ExitCode ServiceSpecificError and
        // serviceSpecificExitCode 16.
        EXPECT_EQ(stopped.win32ExitCode, c.win32);
        EXPECT_EQ(stopped.serviceSpecificExitCode, c.specific);
        // The process is gone once stopped has been seen and it has exited.
        ASSERT_TRUE(test::waitUntil([&] { return env.mgr->query(name).processId == 0; }));
        // The exit code outlives the process: it is still there after processId has dropped to 0.
        EXPECT_EQ(env.mgr->query(name).win32ExitCode, c.win32);
    }
}

// Every refusal carries the Windows error number a manager expects.
TEST(Scm, RefusalsHaveWindowsErrorNumbers)
{
    Env env;
    Manager &m = *env.mgr;
    // "svc" exists before the table runs, so creating "SVC" collides with it. The name comparison
    // ignores case.
    m.create(env.config("svc", {"normal"}));
    ServiceConfig disabled = env.config("off", {"normal"}, StartType::Disabled);
    m.create(disabled);
    ServiceConfig relative = env.config("rel", {"normal"});
    // Only the program path is made bare. The relative path alone must then cause
    // InvalidParameter.
    relative.commandLine[0] = "scm_test_service";
    ServiceConfig slashed = env.config("a/b", {"normal"});

    // Each call must throw. errorOf returns the thrown code, or 0 when nothing was thrown, so a
    // call that wrongly succeeds shows up as 0.
    struct Case {
        const char *what;
        std::function<void()> call;
        std::uint32_t code;
    } cases[] = {
        {"create twice, other case", [&] { m.create(env.config("SVC", {"normal"})); }, err::ServiceExists},
        {"query unknown", [&] { m.query("nope"); }, err::ServiceDoesNotExist},
        {"start unknown", [&] { m.start("nope"); }, err::ServiceDoesNotExist},
        {"control stopped", [&] { m.control("svc", Control::Stop); }, err::ServiceNotActive},
        {"start disabled", [&] { m.start("off"); }, err::ServiceDisabled},
        {"relative program", [&] { m.create(relative); }, err::InvalidParameter},
        {"name with slash", [&] { m.create(slashed); }, err::InvalidName},
        {"update unknown", [&] { m.update(env.config("nope", {"normal"})); }, err::ServiceDoesNotExist},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf(c.call), c.code);
    }

    // These refusals need a running service, so "svc" is started only after the table.
    m.start("svc");
    ASSERT_TRUE(m.waitForState("svc", State::Running, 5000).second);
    EXPECT_EQ(errorOf([&] { m.start("svc"); }), err::ServiceAlreadyRunning);
    // Marked for deletion while running; gone once stopped.
    m.remove("svc");
    // Removing a running service only marks it. Both a new create under that name and a start are
    // refused with ServiceMarkedForDelete until the process ends.
    EXPECT_EQ(errorOf([&] { m.create(env.config("svc", {"normal"})); }), err::ServiceMarkedForDelete);
    EXPECT_EQ(errorOf([&] { m.start("svc"); }), err::ServiceMarkedForDelete);
    m.control("svc", Control::Stop);
    // The entry goes away only after the stop has completed, which happens asynchronously, so the
    // test polls.
    ASSERT_TRUE(test::waitUntil([&] { return !m.exists("svc"); }));
    // An Error built from a code gives the standard Windows message as its text.
    EXPECT_EQ(QString(Error(err::ServiceDoesNotExist).what()),
              "The specified service does not exist as an installed service.");
}

// STOP before the service accepts it is refused; INTERROGATE reaches the handler.
TEST(Scm, ControlsFollowWhatTheServiceAccepts)
{
    Env env;
    env.mgr->create(env.config("slow", {"slowstart"}));
    env.mgr->start("slow");
    // In slowstart mode the service reports waitHint 1234 while start is pending. Seeing that hint
    // shows it is in StartPending and does not yet accept STOP.
    ASSERT_TRUE(env.mgr->waitFor("slow", [](const ServiceStatus &st) { return st.waitHint == 1234; }, 5000).second);
    EXPECT_EQ(errorOf([&] { env.mgr->control("slow", Control::Stop); }), err::ServiceCannotAcceptCtrl);
    const ServiceStatus s = env.mgr->control("slow", Control::Interrogate);
    EXPECT_EQ(s.state, State::StartPending);
    // The interrogated status shows checkPoint 1. The answer therefore carries the handler's fresh
    // report, not the status held before the control.
    EXPECT_EQ(s.checkPoint, 1u); // the handler reported again before the control returned
    // No stop is sent: the slowstart service ends by itself, and the 10 s wait covers its slow
    // start.
    ASSERT_TRUE(env.mgr->waitForState("slow", State::Stopped, 10000).second);
    // Each "control N" line records a control that reached the handler. 4 is INTERROGATE and
    // arrived; 1 is STOP and was refused before being sent.
    EXPECT_TRUE(env.reportLines().contains("control 4"));
    EXPECT_FALSE(env.reportLines().contains("control 1"));
}

// A process that exits without reporting stopped is marked stopped with 1067.
TEST(Scm, ProcessGoneWithoutStoppedIsAborted)
{
    Env env;
    env.mgr->create(env.config("crash", {"crash"}));
    env.mgr->start("crash");
    // The predicate sees every status until it holds or 5000 ms pass. The returned status is the
    // one that first matched.
    auto [st, ok] = env.mgr->waitFor("crash", [](const ServiceStatus &s) { return s.state == State::Stopped; }, 5000);
    ASSERT_TRUE(ok);
    // ProcessAborted is set by the manager itself, because the crashing service reported no exit
    // code of its own.
    EXPECT_EQ(st.win32ExitCode, err::ProcessAborted);
    EXPECT_EQ(st.processId, 0);
}

// A process that never connects its dispatcher fails the start with 1053 and is ended.
TEST(Scm, StartTimesOutWhenTheDispatcherNeverConnects)
{
    // A 500 ms pipe timeout makes the wait for the dispatcher short, so the start fails quickly.
    Env env({"--pipe-timeout-ms", "500"});
    env.mgr->create(env.config("mute", {"noconnect"}));
    // start itself throws; no status is returned for a dispatcher that never connected.
    EXPECT_EQ(errorOf([&] { env.mgr->start("mute"); }), err::ServiceRequestTimeout);
    // The process is ended after the refused start. Its processId reaches 0 only some time later,
    // so the test polls.
    ASSERT_TRUE(test::waitUntil([&] { return env.mgr->query("mute").processId == 0; }));
    EXPECT_EQ(env.mgr->query("mute").win32ExitCode, err::ServiceRequestTimeout);
}

// A program run by hand gets 1063 from its dispatcher, with the standard text.
TEST(Scm, DispatcherOutsideTheManagerGets1063)
{
    QTemporaryDir dir;
    QProcess p;
    // Both service variables are removed, so the program starts as though launched by hand, with
    // no manager to reach.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(envServiceSocket);
    env.remove(envServiceToken);
    p.setProcessEnvironment(env);
    p.start(testService(), {dir.path() + "/r", "normal"});
    ASSERT_TRUE(p.waitForFinished(5000));
    // Exit code 1 together with "dispatcher: 1063" on stderr is how the test service reports a
    // failed dispatcher.
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(p.readAllStandardError().contains("dispatcher: 1063"));
    EXPECT_EQ(errorText(1063), "The service process could not connect to the service controller.");

    // A forged token does not get a process in either.
    Env scm;
    // The socket is a live daemon's, so the token is the only thing wrong. The token was never
    // issued by that daemon, so it is refused the same way.
    env.insert(envServiceSocket, scm.scmd.socket());
    env.insert(envServiceToken, "00ff");
    p.setProcessEnvironment(env);
    p.start(testService(), {dir.path() + "/r", "normal"});
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_TRUE(p.readAllStandardError().contains("dispatcher: 1063"));
}

// The command line is an argv vector: nothing in it is interpreted by a shell.
TEST(Scm, CommandLineIsPassedVerbatim)
{
    Env env;
    // If any argument reached a shell, $(touch ...) would create this file. The last check proves
    // it never existed.
    const QString marker = env.scmd.folder() + "/injected";
    const QStringList odd{"normal", "0", "0", "two words", "$(touch " + marker + ")", "a;b", "'q'"};
    env.mgr->create(env.config("argv", odd));
    // Start arguments are passed separately from the configured command line. The service reports
    // them as one "args" line joined with '|'.
    env.mgr->start("argv", {"x y", "z"});
    ASSERT_TRUE(env.mgr->waitForState("argv", State::Running, 5000).second);
    env.mgr->control("argv", Control::Stop);
    ASSERT_TRUE(env.mgr->waitForState("argv", State::Stopped, 5000).second);
    const QStringList lines = env.reportLines();
    // odd.mid(1) drops the mode word, so the expected line is "argv 0|0|two words|$(touch
    // …)|a;b|'q'". The spaces and shell characters arrive untouched.
    EXPECT_TRUE(lines.contains("argv " + odd.mid(1).join('|'))) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains("args x y|z"));
    EXPECT_FALSE(QFile::exists(marker));
}

// Only root (or the daemon's own user) may manage services; anybody may query.
ROOT_TEST(Scm, PeerWithoutTheRightIsRefused)
{
    // Switching to another uid with setresuid needs root. Without it the test is skipped rather
    // than failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    Env env;
    env.mgr->create(env.config("svc", {"normal"}));
    // In Qt's flag layout 0x7777 grants read, write and execute to owner, user, group and others.
    // This lets the unprivileged child reach the socket in the daemon's folder.
    QFile::setPermissions(env.scmd.folder(), QFile::Permissions(0x7777));
    const pid_t child = ::fork();
    if (child == 0) {
        // The group ids are dropped before the user ids, since after giving up root the process
        // could no longer change its groups. Exit 90 keeps a failed switch apart from the check
        // bits.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(90);
        // Each failed expectation sets its own bit, and the child exits with the sum. For example,
        // if start and lockDatabase were both allowed, it exits 2|16 = 18, which the parent's
        // EXPECT_EQ prints.
        int bad = 0;
        try {
            Manager m(env.scmd.socket());
            if (m.query("svc").state != State::Stopped)
                bad |= 1;
            if (errorOf([&] { m.start("svc"); }) != err::AccessDenied)
                bad |= 2;
            if (errorOf([&] { m.create(env.config("x", {"normal"})); }) != err::AccessDenied)
                bad |= 4;
            if (errorOf([&] { m.remove("svc"); }) != err::AccessDenied)
                bad |= 8;
            if (errorOf([&] { m.lockDatabase(); }) != err::AccessDenied)
                bad |= 16;
        } catch (...) {
            // Bit 32 covers any throw outside errorOf, such as the connect in Manager's
            // constructor or the query failing.
            bad |= 32;
        }
        ::_exit(bad);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The refused remove and start changed nothing: the service still exists and was never
    // started.
    EXPECT_TRUE(env.mgr->exists("svc"));
    EXPECT_EQ(env.mgr->query("svc").win32ExitCode, err::ServiceNeverStarted);
}


// Each operation checks the right to manage services before anything else,
// except where the service's name is looked up first; queries, waits and
// INTERROGATE are open to all, and a denied request changes nothing.
ROOT_TEST(Scm, EveryOperationHasItsRightAndItsAnswer)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    Env env;
    const ServiceConfig idle = env.config("svc", {"normal"});
    env.mgr->create(idle);
    env.mgr->create(env.config("run", {"normal"}));
    env.mgr->start("run");
    ASSERT_TRUE(env.mgr->waitForState("run", State::Running, 5000).second);
    QFile::setPermissions(env.scmd.folder(), QFile::Permissions(0x7777));
    // slashed has a name that create would reject as invalid. As nobody it must still get
    // AccessDenied, because the right is checked before the name.
    const QJsonObject fresh = env.config("fresh", {"normal"}).toJson();
    const QJsonObject slashed = env.config("a/b", {"normal"}).toJson();
    const auto control = [](const char *name, Control c) {
        return QJsonObject{{"op", "control"}, {"name", name}, {"control", double(c)}};
    };
    // The table shows the order of checks. Start and delete of an unknown name answer
    // AccessDenied, while STOP of an unknown name answers ServiceDoesNotExist, so control looks up
    // the service first. Status and ack come only from a dispatcher; from this connection they
    // must get no answer.
    const std::vector<WireCase> asNobody = {
        {"create", {{"op", "create"}, {"config", fresh}}, err::AccessDenied},
        {"create with a bad name", {{"op", "create"}, {"config", slashed}}, err::AccessDenied},
        {"update", {{"op", "update"}, {"config", idle.toJson()}}, err::AccessDenied},
        {"delete", {{"op", "delete"}, {"name", "svc"}}, err::AccessDenied},
        {"delete unknown", {{"op", "delete"}, {"name", "nope"}}, err::AccessDenied},
        {"start", {{"op", "start"}, {"name", "svc"}}, err::AccessDenied},
        {"start unknown", {{"op", "start"}, {"name", "nope"}}, err::AccessDenied},
        {"lock", {{"op", "lock"}}, err::AccessDenied},
        {"unlock", {{"op", "unlock"}}, err::AccessDenied},
        {"stop", control("run", Control::Stop), err::AccessDenied},
        {"shutdown", control("run", Control::Shutdown), err::AccessDenied},
        {"stop unknown", control("nope", Control::Stop), err::ServiceDoesNotExist},
        {"interrogate", control("run", Control::Interrogate), err::Success},
        {"interrogate stopped", control("svc", Control::Interrogate), err::ServiceNotActive},
        {"query", {{"op", "query"}, {"name", "svc"}}, err::Success},
        {"query unknown", {{"op", "query"}, {"name", "nope"}}, err::ServiceDoesNotExist},
        {"queryConfig", {{"op", "queryConfig"}, {"name", "svc"}}, err::Success},
        {"lockStatus", {{"op", "lockStatus"}}, err::Success},
        {"watch", {{"op", "watch"}, {"name", "svc"}}, err::Success},
        {"watch all", {{"op", "watch"}}, err::Success},
        {"dispatch without a start", {{"op", "dispatch"}, {"name", "svc"}, {"token", "00ff"}},
         err::FailedServiceControllerConnect},
        {"status from no dispatcher", {{"op", "status"}, {"status", ServiceStatus{}.toJson()}}, std::nullopt},
        {"ack from no dispatcher", {{"op", "ack"}, {"cid", 1}}, std::nullopt},
    };
    // The child writes its list of wrong answers into the pipe, and the parent reads it to EOF. An
    // empty read means every answer matched.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(90);
        // wrongAnswers runs entirely as the other uid, on its own connection to the daemon.
        const QByteArray wrong = wrongAnswers(env.scmd.socket(), asNobody).join('\n').toUtf8();
        ::_exit(::write(pipeFds[1], wrong.constData(), size_t(wrong.size())) == wrong.size() ? 0 : 91);
    }
    ::close(pipeFds[1]);
    QByteArray wrong;
    char chunk[4096];
    // The parent closed its write end first, so EOF comes once the child's copy closes at its
    // exit. Without that close this loop would never end.
    for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof(chunk))) > 0;)
        wrong.append(chunk, n);
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(wrong.toStdString(), "");

    // Nothing that was refused happened.
    EXPECT_FALSE(env.mgr->exists("fresh"));
    // The refused update left the stored config equal to the one it was created with.
    EXPECT_EQ(env.mgr->queryConfig("svc"), idle);
    EXPECT_EQ(env.mgr->query("svc").win32ExitCode, err::ServiceNeverStarted);
    EXPECT_EQ(env.mgr->query("run").state, State::Running);
    EXPECT_FALSE(env.mgr->databaseLocked());
    // No "control 1" line means the refused STOP never reached the running service's handler.
    EXPECT_FALSE(env.reportLines().contains("control 1"));

    // With the right: what is asked of an unknown operation or control.
    const std::vector<WireCase> asRoot = {
        {"unknown operation", {{"op", "frobnicate"}, {"name", "svc"}}, err::InvalidParameter},
        {"unknown operation, unknown service", {{"op", "frobnicate"}, {"name", "nope"}}, err::ServiceDoesNotExist},
        {"no operation", {{"name", "svc"}}, err::InvalidParameter},
        {"unknown control", {{"op", "control"}, {"name", "run"}, {"control", 2}}, err::InvalidParameter},
        {"stop unknown", control("nope", Control::Stop), err::ServiceDoesNotExist},
        {"lock", {{"op", "lock"}}, err::Success},
        {"unlock", {{"op", "unlock"}}, err::Success},
    };
    EXPECT_EQ(wrongAnswers(env.scmd.socket(), asRoot).join('\n').toStdString(), "");
    env.mgr->control("run", Control::Stop);
    EXPECT_TRUE(env.mgr->waitForState("run", State::Stopped, 5000).second);
}


// Members of the manager group manage the tunnel services, exactly as the
// daemon's own options spell them, and nothing else; everybody else is
// refused every change, as before.
ROOT_TEST(Scm, TheManagerGroupManagesTunnelServicesOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // No `before` hook is given: the daemon uses the copied Mirel_svc and the default tunnel
    // folder.
    TunnelEnv env;
    ASSERT_TRUE(env.trusted.isValid());
    // Root's own services, which a member may not touch.
    ServiceConfig plain;
    plain.name = "plain";
    plain.commandLine = {testService(), env.scmd.folder() + "/report.txt", "normal"};
    env.root.create(plain);
    env.root.start("plain");
    ASSERT_TRUE(env.root.waitForState("plain", State::Running, 5000).second);
    // odd has the MIREL$ prefix and the tunnel program but one extra argument. Root may create it,
    // yet it is not a command line a member may manage.
    ServiceConfig odd = env.tunnel("odd");
    odd.commandLine << "-extra";
    env.root.create(odd);

    // The tunnel command line is {program, "-service", "-config-file", file}. Each variant below
    // changes exactly one part, by index 0, 1 or 3, by its name, or by its start type.
    const ServiceConfig good = env.tunnel("t1");
    ServiceConfig otherProgram = env.tunnel("t2");
    otherProgram.commandLine[0] = testService();
    ServiceConfig otherArgs = env.tunnel("t3");
    otherArgs.commandLine[1] = "-debug";
    ServiceConfig outside = env.tunnel("t4");
    outside.commandLine[3] = "/tmp/t4.conf.dpapi";
    ServiceConfig dotted = env.tunnel("t5");
    // The path still begins with the tunnel folder as text, but the ".." leads out of it.
    dotted.commandLine[3] = env.folder + "/../t5.conf.dpapi";
    ServiceConfig plainFile = env.tunnel("t6");
    // The file lacks the .conf.dpapi ending that tunnel() gives.
    plainFile.commandLine[3] = env.folder + "/t6.conf";
    ServiceConfig noPrefix = env.tunnel("t7");
    noPrefix.name = "t7";
    ServiceConfig badName = env.tunnel("CON");
    ServiceConfig otherFile = env.tunnel("t8");
    // t8's name paired with t1's file: the file must belong to the service's own name.
    otherFile.commandLine[3] = env.folder + "/t1.conf.dpapi";
    ServiceConfig atBoot = env.tunnel("t9");
    atBoot.startType = StartType::Auto;
    ServiceConfig retargeted = good;
    retargeted.commandLine[0] = "/bin/sh";

    // Order matters: good is created first, so the update, start and watch after it find the
    // service. The watch turns on events on that connection, which wrongAnswers skips because they
    // carry no id.
    const std::vector<WireCase> asMember = {
        {"create a tunnel service", createOf(good), err::Success},
        {"another program", createOf(otherProgram), err::AccessDenied},
        {"other arguments", createOf(otherArgs), err::AccessDenied},
        {"a configuration outside the tunnel folder", createOf(outside), err::AccessDenied},
        {"a configuration path with ..", createOf(dotted), err::AccessDenied},
        {"a plain configuration", createOf(plainFile), err::AccessDenied},
        {"a name without MIREL$", createOf(noPrefix), err::AccessDenied},
        {"an invalid tunnel name", createOf(badName), err::AccessDenied},
        {"another tunnel's configuration", createOf(otherFile), err::AccessDenied},
        {"started at boot", createOf(atBoot), err::AccessDenied},
        {"update to another program", {{"op", "update"}, {"config", retargeted.toJson()}}, err::AccessDenied},
        {"update as it is", {{"op", "update"}, {"config", good.toJson()}}, err::Success},
        {"start it", named("start", good.name), err::Success},
        {"watch it", named("watch", good.name), err::Success},
        {"start root's service", named("start", "plain"), err::AccessDenied},
        {"stop root's service", stopOf("plain"), err::AccessDenied},
        {"delete root's service", named("delete", "plain"), err::AccessDenied},
        {"start a MIREL$ service of another command line", named("start", odd.name), err::AccessDenied},
        {"delete a MIREL$ service of another command line", named("delete", odd.name), err::AccessDenied},
        {"lock the database", {{"op", "lock"}}, err::AccessDenied},
        {"query root's service", named("query", "plain"), err::Success},
    };
    // The member is in the manager group through a supplementary group. The primary-group case
    // comes later.
    const test::Credentials member{.groups = {test::kManagerGid}};
    // runAs returns the lambda's string from the other credentials. An empty string means no
    // answer was wrong.
    EXPECT_EQ(test::runAs(member, [&] { return wrongAnswers(env.scmd.socket(), asMember).join('\n'); }).toStdString(),
              "");
    // The start was real: Mirel_svc ran and ended (it finds no configuration).
    const auto [status, stopped] = env.root.waitForState(good.name, State::Stopped, 20000);
    EXPECT_TRUE(stopped);
    // The service-specific code 2 comes from Mirel_svc itself, which shows the real program ran.
    EXPECT_EQ(status.serviceSpecificExitCode, 2u);
    // The delete is sent in a separate runAs, after the stop, on a fresh connection.
    EXPECT_EQ(test::runAs(member, [&] {
                  return wrongAnswers(env.scmd.socket(), {{"delete it", named("delete", good.name), err::Success}})
                      .join('\n');
              }).toStdString(),
              "");
    EXPECT_FALSE(env.root.exists(good.name));
    // No refused create left a service behind.
    for (const ServiceConfig &refused : {otherProgram, otherArgs, outside, dotted, plainFile, noPrefix, otherFile, atBoot})
        EXPECT_FALSE(env.root.exists(refused.name)) << refused.name.toStdString();
    EXPECT_EQ(env.root.query("plain").state, State::Running);
    EXPECT_TRUE(env.root.exists(odd.name));

    // The same user outside the group, and a member by its primary group.
    const std::vector<WireCase> asStranger = {
        {"create a tunnel service", createOf(good), err::AccessDenied},
        {"stop", stopOf("plain"), err::AccessDenied},
    };
    // Empty credentials have no manager group, so the same tunnel create that a member got is
    // refused.
    EXPECT_EQ(test::runAs({}, [&] { return wrongAnswers(env.scmd.socket(), asStranger).join('\n'); }).toStdString(), "");
    EXPECT_FALSE(env.root.exists(good.name));
    // good was deleted above, so this create can succeed again, now through the primary gid alone.
    const std::vector<WireCase> asPrimary = {{"create a tunnel service", createOf(good), err::Success}};
    EXPECT_EQ(test::runAs({.gid = test::kManagerGid},
                          [&] { return wrongAnswers(env.scmd.socket(), asPrimary).join('\n'); })
                  .toStdString(),
              "");
    EXPECT_TRUE(env.root.exists(good.name));

    // The shared folder and key as the daemon made them.
    struct stat st {};
    // The daemon made the tunnel folder root-owned with the manager group. 01770 is the sticky bit
    // plus rwx for owner and group and nothing for others.
    ASSERT_EQ(::stat(QFile::encodeName(env.folder).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, test::kManagerGid);
    EXPECT_EQ(st.st_mode & 07777, 01770u);
    // 0640 on the key lets root write it and the group only read it.
    ASSERT_EQ(::stat(QFile::encodeName(env.trusted.file("machine.key")).constData(), &st), 0);
    EXPECT_EQ(st.st_gid, test::kManagerGid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    env.root.control("plain", Control::Stop);
}

// A tunnel program that the group or others could change, or that lies in
// such a folder, is not run for a member; root still may.
ROOT_TEST(Scm, AnUntrustedTunnelProgramIsNotRunForTheGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    struct Case {
        const char *what;
        // Qt permission flags, one hex digit per class in owner, user, group and other order. For
        // example, 0x7757 ends in 7, so others may write, and 0x7775 has 7 in the group digit.
        QFile::Permissions folderMode, programMode;
    } cases[] = {
        {"program writable by others", QFile::Permissions(0x7755), QFile::Permissions(0x7757)},
        {"program writable by its group", QFile::Permissions(0x7755), QFile::Permissions(0x7775)},
        {"folder writable by others", QFile::Permissions(0x7757), QFile::Permissions(0x7755)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own trusted folder and daemon, since the permissions are loosened in
        // place.
        test::TrustedFolder trusted{{test::binaryDir() + "/tunnel_service/Mirel_svc"}};
        ASSERT_TRUE(trusted.isValid());
        const QString program = trusted.file("Mirel_svc");
        Scmd scmd{{.arguments = {"--manager-group", QString::number(test::kManagerGid), "--tunnel-program", program,
                                 "--tunnel-folder", trusted.file("tunnels")},
                   .environment = {"MIREL_DPAPI_MACHINE_KEY=" + trusted.file("machine.key"),
                                   "MIREL_REGISTRY_ROOT=" + trusted.file("registry"),
                                   "MIREL_EVENTLOG_FILE=" + trusted.file("events.jsonl")},
                   .wrap = Scmd::ownNetwork}};
        QFile::setPermissions(scmd.folder(), QFile::Permissions(0x7777));
        ServiceConfig svc;
        svc.name = "MIREL$u";
        svc.commandLine = {program, "-service", "-config-file", trusted.file("tunnels") + "/u.conf.dpapi"};
        // The service is created by root while the program is still trusted, so only the member's
        // start meets the loosened modes.
        Manager(scmd.socket()).create(svc);
        // The program mode is set before the folder mode. The "folder writable by others" case
        // changes only the folder.
        ASSERT_TRUE(QFile::setPermissions(program, c.programMode));
        ASSERT_TRUE(QFile::setPermissions(trusted.path(), c.folderMode));
        const std::vector<WireCase> start = {{"start", named("start", svc.name), err::AccessDenied}};
        EXPECT_EQ(test::runAs({.groups = {test::kManagerGid}},
                              [&] { return wrongAnswers(scmd.socket(), start).join('\n'); })
                      .toStdString(),
                  "");
        // ServiceNeverStarted shows that the refused start did not run the program at all.
        EXPECT_EQ(Manager(scmd.socket()).query(svc.name).win32ExitCode, err::ServiceNeverStarted);
    }
}

// A held database lock refuses starts until released or its holder goes away.
TEST(Scm, DatabaseLockBlocksStarts)
{
    Env env;
    env.mgr->create(env.config("svc", {"normal"}));
    {
        // The lock belongs to holder's own connection; env.mgr is another client.
        Manager holder(env.scmd.socket());
        holder.lockDatabase();
        EXPECT_TRUE(env.mgr->databaseLocked());
        // A second lock is refused even from another manager, and so is a start, both with
        // ServiceDatabaseLocked.
        EXPECT_EQ(errorOf([&] { env.mgr->lockDatabase(); }), err::ServiceDatabaseLocked);
        EXPECT_EQ(errorOf([&] { env.mgr->start("svc"); }), err::ServiceDatabaseLocked);
        holder.unlockDatabase();
        EXPECT_FALSE(env.mgr->databaseLocked());
        // Locked again and left held, so only the connection closing at the end of the block can
        // release it.
        holder.lockDatabase();
    } // the holder's connection closes
    // The release follows the close asynchronously, hence the poll.
    ASSERT_TRUE(test::waitUntil([&] { return !env.mgr->databaseLocked(); }));
    env.mgr->start("svc");
    ASSERT_TRUE(env.mgr->waitForState("svc", State::Running, 5000).second);
    env.mgr->control("svc", Control::Stop);
}

// Services of start type auto start with the manager, "at boot", while the
// database is locked; the database and its services outlive the daemon.
TEST(Scm, AutoStartIsStartedAtBootUnderTheLock)
{
    QTemporaryDir db;
    QTemporaryDir reports;
    const QString report = reports.path() + "/report.txt";
    {
        // The database lives in its own temporary folder, so a second daemon can load what the
        // first one saved.
        Scmd scmd(daemon({}, db.path()));
        Manager m(scmd.socket());
        ServiceConfig auto_;
        auto_.name = "auto";
        auto_.displayName = "Auto service";
        auto_.commandLine = {testService(), report, "slowstart"};
        auto_.startType = StartType::Auto;
        m.create(auto_);
        // An auto service does not start at creation; only a daemon start runs it.
        EXPECT_EQ(m.query("auto").state, State::Stopped); // no start at creation
    }
    // The report is removed so that the lines read later come only from the second daemon's boot
    // start.
    QFile::remove(report);
    Scmd scmd(daemon({}, db.path()));
    Manager m(scmd.socket());
    EXPECT_EQ(m.queryConfig("auto").displayName, "Auto service");
    // Waiting for a process id rather than Running catches the slowstart service while it is still
    // pending, with startedAtBoot already set.
    auto [s, ok] = m.waitFor("auto", [](const ServiceStatus &st) { return st.processId != 0; }, 5000);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(s.startedAtBoot);
    ASSERT_TRUE(m.waitForState("auto", State::Stopped, 10000).second);
    QFile f(report);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    f.close();
    // In slowstart mode the service writes "boot" and "locked" lines. 1 and 1 mean it saw itself
    // started at boot and the database locked.
    EXPECT_TRUE(text.contains("boot 1"));
    EXPECT_TRUE(text.contains("locked 1"));
    EXPECT_FALSE(m.databaseLocked()); // released once the boot start is over
    // A later start by request is not "at boot".
    QFile::remove(report);
    // The boot-started process must be gone before the next start is requested.
    ASSERT_TRUE(test::waitUntil([&] { return m.query("auto").processId == 0; }));
    m.start("auto");
    ASSERT_TRUE(m.waitForState("auto", State::Stopped, 10000).second);
    // The same QFile is opened again after its close above; the file now holds only the second
    // run's lines.
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString again = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(again.contains("boot 0"));
    EXPECT_TRUE(again.contains("locked 0"));
}

// The asynchronous manager sees every state change, in order, as signals.
TEST(Scm, AsyncManagerFollowsStates)
{
    Env env;
    // The 7 passed here must come back as serviceSpecificExitCode at the end.
    env.mgr->create(env.config("svc", {"normal", "1066", "7"}));
    AsyncManager am(env.scmd.socket());
    QList<State> seen;
    // Repeated reports of the same state, such as pending updates, are collapsed. seen then holds
    // only the transitions.
    QObject::connect(&am, &AsyncManager::statusChanged, [&](const QString &name, const ServiceStatus &s) {
        EXPECT_EQ(name, "svc");
        if (seen.isEmpty() || seen.last() != s.state)
            seen << s.state;
    });
    // The watch is set before the start, so the first signal carries the initial Stopped.
    test::runTask(am.watch("svc"));
    const ServiceStatus started = test::runTask(am.start("svc"));
    EXPECT_GT(started.processId, 0);
    EXPECT_TRUE(test::runTask(am.waitForState("svc", State::Running, 5000)));
    test::runTask(am.control("svc", Control::Stop));
    EXPECT_TRUE(test::runTask(am.waitForState("svc", State::Stopped, 5000)));
    EXPECT_EQ(seen, (QList<State>{State::Stopped, State::StartPending, State::Running, State::StopPending,
                                  State::Stopped}));
    const ServiceStatus end = test::runTask(am.query("svc"));
    EXPECT_EQ(end.serviceSpecificExitCode, 7u);
    // A wait that times out returns false rather than throwing.
    EXPECT_FALSE(test::runTask(am.waitForState("svc", State::Running, 200))); // a wait that times out
    try {
        // A task that fails rethrows as Error when runTask collects it.
        test::runTask(am.query("missing"));
        ADD_FAILURE() << "query of a missing service succeeded";
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), err::ServiceDoesNotExist);
    }
}

// No manager: a clear error, not a hang.
// No socket file, or the file a dead manager left behind: both managers fail
// at once, not after their connect timeout.
TEST(Scm, NoManagerIsRpcUnavailable)
{
    QTemporaryDir dir;
    const QString stale = dir.path() + "/stale.sock";
    {
        // Binding and listening creates the socket file. Closing the descriptor leaves the file
        // with no listener, just as a dead manager's would.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.toLocal8Bit().constData(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(fd, 1), 0);
        ::close(fd);  // the file stays, nobody listens
    }
    for (const QString &path : {dir.path() + "/none.sock", stale}) {
        SCOPED_TRACE(path.toStdString());
        // The synchronous Manager throws from its constructor when it cannot connect.
        EXPECT_EQ(errorOf([&] { Manager m(path); }), err::RpcServerUnavailable);
        AsyncManager am(path);
        // A 60 s client timeout against a 20 s task limit: TaskTimeout means the client sat
        // through its connect timeout instead of failing at once.
        am.setTimeoutMs(60000);
        try {
            test::runTask(am.query("x"), std::chrono::seconds(20));
            ADD_FAILURE() << "no error";
        } catch (const Error &e) {
            EXPECT_EQ(e.code(), err::RpcServerUnavailable);
        } catch (const test::TaskTimeout &) {
            ADD_FAILURE() << "waited for the connect timeout";
        }
    }
}

// Clients still connected (some watching a service) when the manager is told
// to end: it ends cleanly. Freed memory is scribbled over in the daemon, so a
// table used after it went shows.
TEST(Scm, EndsCleanlyWithClientsConnected)
{
    // Five rounds give repeated chances for teardown with open connections to hit a freed table.
    for (int round = 0; round < 5; ++round) {
        // MALLOC_PERTURB_ makes glibc fill freed memory with a pattern, so a later use of it goes
        // wrong visibly.
        Scmd scmd({.environment = {"MALLOC_PERTURB_=165"}});
        Manager mgr(scmd.socket());
        ServiceConfig c;
        c.name = "watched";
        // No mode argument and no start: the service only needs to exist for the watchers.
        c.commandLine = QStringList{testService(), scmd.folder() + "/report.txt"};
        mgr.create(c);
        std::vector<std::unique_ptr<AsyncManager>> watchers;
        // Eight watchers, each with its own connection, still open when the daemon is told to
        // stop.
        for (int i = 0; i < 8; ++i) {
            watchers.push_back(std::make_unique<AsyncManager>(scmd.socket()));
            test::runTask(watchers.back()->watch("watched"));
        }
        // The daemon must end with 0 within 15000 ms while all watchers are still connected.
        EXPECT_EQ(scmd.stop(15000), 0) << "round " << round;
    }
}

// A control is a whole number of 32 bits that names STOP, INTERROGATE or
// SHUTDOWN. Any other JSON value is refused with 87 and reaches no service,
// also one that wraps around to a valid control once cast to 32 bits.
TEST(Scm, ControlOutsideItsRangeIsRefused)
{
    Env env;
    // Two running services: SHUTDOWN goes to "down" and STOP to "run". A wrongly accepted
    // wrap-around would stop one early and add a report line.
    for (const char *name : {"run", "down"}) {
        env.mgr->create(env.config(name, {"normal"}));
        env.mgr->start(name);
        ASSERT_TRUE(env.mgr->waitForState(name, State::Running, 5000).second);
    }
    const auto control = [](const char *name, const QJsonValue &value) {
        return QJsonObject{{"op", "control"}, {"name", name}, {"control", value}};
    };
    const std::uint32_t refused = err::InvalidParameter;
    // The wrapping values are the point. 4294967297.0 is 2^32+1 and becomes 1 (STOP) once cut to
    // 32 bits; 4294967301.0 becomes 5 (SHUTDOWN). 4294967295 fits in 32 bits but names no control.
    // 2^53+1 is sent as an integer because it cannot be held exactly as a double. Only the last
    // three are valid, in the order 4, 5, 1.
    const std::vector<WireCase> cases = {
        {"-1", control("run", -1), refused},
        {"1.5", control("run", 1.5), refused},
        {"4.5", control("run", 4.5), refused},
        {"2^32+1", control("run", 4294967297.0), refused},
        {"2^32+4", control("run", 4294967300.0), refused},
        {"2^32+5", control("down", 4294967301.0), refused},
        {"-(2^32-1)", control("run", -4294967295.0), refused},
        {"2^53+1 as an integer", control("run", QJsonValue(qint64(9007199254740993))), refused},
        {"1e300", control("run", 1e300), refused},
        {"-1e300", control("run", -1e300), refused},
        {"4294967295", control("run", 4294967295.0), refused},
        {"0", control("run", 0), refused},
        {"-0", control("run", -0.0), refused},
        {"\"1\" as text", control("run", "1"), refused},
        {"true", control("run", true), refused},
        {"null", control("run", QJsonValue::Null), refused},
        {"an array", control("run", QJsonArray{1}), refused},
        {"none", {{"op", "control"}, {"name", "run"}}, refused},
        {"4, INTERROGATE", control("run", 4), err::Success},
        {"5, SHUTDOWN", control("down", 5), err::Success},
        {"1, STOP", control("run", 1), err::Success},
    };
    // All cases use one connection. STOP on "run" comes last, so any earlier wrongly accepted
    // control would already show up.
    EXPECT_EQ(wrongAnswers(env.scmd.socket(), cases).join('\n').toStdString(), "");
    for (const char *name : {"run", "down"})
        EXPECT_TRUE(env.mgr->waitForState(name, State::Stopped, 5000).second) << name;
    // Exactly three control lines, in order, prove that none of the refused values reached either
    // service.
    const QStringList controls = env.reportLines().filter(QRegularExpression("^control "));
    EXPECT_EQ(controls.join(", ").toStdString(), "control 4, control 5, control 1");
}

// A change that the database file does not take is answered with 1016 and
// undone in memory, so that a restarted manager finds what was answered.
// Deleting a service takes it out of the file at once, also while it runs.
TEST(Scm, FailedSaveIsAnsweredAndUndone)
{
    // Configs are compared by their JSON text, so a difference is printed readably when the check
    // fails.
    const auto text = [](const ServiceConfig &c) { return QJsonDocument(c.toJson()).toJson().toStdString(); };
    QTemporaryDir db;
    QTemporaryDir reports;
    const QString file = db.path() + "/services.json";
    const auto config = [&](const QString &name, const QString &display) {
        ServiceConfig c;
        c.name = name;
        c.displayName = display;
        c.commandLine = {testService(), reports.path() + "/report.txt", "normal"};
        return c;
    };
    {
        Scmd scmd(daemon({}, db.path()));
        Manager m(scmd.socket());
        for (const char *name : {"kept", "idle", "running"})
            m.create(config(name, "before"));
        m.start("running");
        ASSERT_TRUE(m.waitForState("running", State::Running, 5000).second);

        // Root may write anywhere; nobody can replace a file by a folder.
        ASSERT_TRUE(QFile::rename(file, file + ".good"));
        ASSERT_TRUE(QDir().mkdir(file));
        struct Case {
            const char *what;
            std::function<void()> call;
        } cases[] = {
            {"create", [&] { m.create(config("new", "x")); }},
            {"update", [&] { m.update(config("kept", "after")); }},
            {"delete", [&] { m.remove("idle"); }},
            {"delete while running", [&] { m.remove("running"); }},
            {"delete again: it was not marked", [&] { m.remove("idle"); }},
        };
        // Every change must be refused with RegistryIoFailed. The second "idle" delete shows the
        // first one left no deletion mark.
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(errorOf(c.call), err::RegistryIoFailed);
        }
        // The refused changes were undone in memory: "new" is absent, "kept" is unchanged, and
        // "running" keeps running.
        EXPECT_FALSE(m.exists("new"));
        EXPECT_EQ(text(m.queryConfig("kept")), text(config("kept", "before")));
        EXPECT_EQ(text(m.queryConfig("idle")), text(config("idle", "before")));
        EXPECT_EQ(m.query("running").state, State::Running);
        // A start of "idle" succeeds, which shows the refused delete left it unmarked.
        EXPECT_EQ(errorOf([&] { m.start("idle"); }), err::Success); // not marked for deletion
        ASSERT_TRUE(m.waitForState("idle", State::Running, 5000).second);
        m.control("idle", Control::Stop);
        ASSERT_TRUE(m.waitForState("idle", State::Stopped, 5000).second);

        // The file takes changes again.
        ASSERT_TRUE(QDir().rmdir(file));
        ASSERT_TRUE(QFile::rename(file + ".good", file));
        m.create(config("after", "y"));
        // "idle" must have no process left before the delete, so it goes away at once instead of
        // being marked.
        ASSERT_TRUE(test::waitUntil([&] { return m.query("idle").processId == 0; }));
        m.remove("idle");
        EXPECT_FALSE(m.exists("idle"));
        // Deleting a running service removes it from the file at once. In memory it stays marked
        // until its process ends, so create is refused with ServiceMarkedForDelete.
        m.remove("running"); // marked; its process still runs
        EXPECT_EQ(m.query("running").state, State::Running);
        EXPECT_EQ(errorOf([&] { m.create(config("running", "z")); }), err::ServiceMarkedForDelete);
        // The kill skips any save at shutdown, so the next daemon sees only what each answered
        // change wrote.
        scmd.kill(); // as a crash would: no stop, no last save
    }
    // --no-auto-start keeps the restarted daemon from running anything; it only loads the file.
    Scmd scmd(daemon({"--no-auto-start"}, db.path()));
    Manager m(scmd.socket());
    EXPECT_EQ(text(m.queryConfig("kept")), text(config("kept", "before")));
    EXPECT_EQ(text(m.queryConfig("after")), text(config("after", "y")));
    for (const char *gone : {"new", "idle", "running"})
        EXPECT_FALSE(m.exists(gone)) << gone;
}

// A uid other than root's holds at most 64 connections: one more is closed at
// once, and one let go makes room again. Root's managers and the services'
// dispatchers, and other uids, still connect meanwhile.
ROOT_TEST(Scm, ConnectionsOfOneUidAreLimited)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    Env env;
    env.mgr->create(env.config("svc", {"normal"}));
    QFile::setPermissions(env.scmd.folder(), QFile::Permissions(0x7777));
    const QString socket = env.scmd.socket();
    // Sends a lockStatus with id 7. True only when the answer carries id 7 and error 0, which
    // proves the connection is served and not merely accepted.
    const auto answers = [](detail::LineSocket &s) {
        if (!s.write({{"op", "lockStatus"}, {"id", 7}}))
            return false;
        const std::optional<QJsonObject> a = s.read(5000);
        return a && a->value("id").toDouble() == 7 && a->value("error").toDouble(-1) == 0;
    };
    // Two pipes form a handshake: ready tells the parent that the child holds its 64 connections,
    // and go tells the child to release one.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(90);
        int bad = 0;
        std::vector<std::unique_ptr<detail::LineSocket>> held;
        // Exactly the limit of 64 connections, each shown to be served by answers().
        for (int i = 0; i < 64; ++i) {
            held.push_back(std::make_unique<detail::LineSocket>());
            if (!held.back()->connectTo(socket) || !answers(*held.back()))
                bad |= 1;
        }
        detail::LineSocket extra;
        // A 65th connection must either fail to connect or be closed without an answer. Bit 2 is
        // set if it answers or stays open.
        if (extra.connectTo(socket) && (answers(extra) || !extra.closed()))
            bad |= 2;
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1)
            bad |= 4;
        // The manager may see the new connection before the closed one: ask a few times.
        held.pop_back();
        bool room = false;
        // Up to 100 tries, 50 ms apart, give at most about 5 s for the daemon to notice the close.
        for (int i = 0; i < 100 && !room; ++i) {
            room = extra.connectTo(socket) && answers(extra);
            if (!room)
                ::usleep(50 * 1000);
        }
        if (!room)
            bad |= 8;
        ::_exit(bad);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // While nobody holds all it may: root, a service and another uid still get in.
    {
        Manager root(socket);
        EXPECT_EQ(root.query("svc").state, State::Stopped);
        root.start("svc");
        EXPECT_TRUE(root.waitForState("svc", State::Running, 5000).second);
        EXPECT_EQ(test::runAs({.uid = 65533, .gid = 65533}, [&] {
                      detail::LineSocket s;
                      return s.connectTo(socket) && answers(s) ? QString() : QStringLiteral("refused");
                  }),
                  "");
    }
    // Releases the child to free a connection and run its final check.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ::close(go[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    env.mgr->control("svc", Control::Stop);
    EXPECT_TRUE(env.mgr->waitForState("svc", State::Stopped, 5000).second);
}

// One connection has at most 16 controls waiting for their services: the
// 17th is answered with 1816 at once and not sent; another connection's
// control still goes, and answered controls make room again.
TEST(Scm, WaitingControlsOfOneConnectionAreLimited)
{
    Env env;
    // In holdcontrols mode the service holds its control answers until the release file appears,
    // so controls stay waiting.
    env.mgr->create(env.config("hold", {"holdcontrols"}));
    env.mgr->start("hold");
    ASSERT_TRUE(env.mgr->waitForState("hold", State::Running, 5000).second);
    const QJsonObject interrogate{{"op", "control"}, {"name", "hold"}, {"control", double(Control::Interrogate)}};
    const auto sendControls = [&](detail::LineSocket &s, int from, int count) {
        for (int id = from; id < from + count; ++id) {
            QJsonObject r = interrogate;
            r.insert("id", id);
            ASSERT_TRUE(s.write(r));
        }
    };
    // The ids and error numbers of the next n answers.
    const auto answers = [](detail::LineSocket &s, int n) {
        std::map<int, std::uint32_t> got;
        for (int i = 0; i < n; ++i) {
            const std::optional<QJsonObject> a = s.read(10000);
            if (!a)
                break;
            got[a->value("id").toInt()] = std::uint32_t(a->value("error").toDouble(-1));
        }
        return got;
    };
    detail::LineSocket one, other;
    ASSERT_TRUE(one.connectTo(env.scmd.socket()));
    ASSERT_TRUE(other.connectTo(env.scmd.socket()));
    // 17 controls on one connection: only the 17th may be answered at once, with NotEnoughQuota;
    // the 16 before it keep waiting.
    sendControls(one, 1, 17);
    EXPECT_EQ(answers(one, 1), (std::map<int, std::uint32_t>{{17, err::NotEnoughQuota}}));
    // Sent while the first connection is at its limit: the limit applies per connection, so this
    // control still goes through.
    sendControls(other, 100, 1);

    // The release file is the report path plus ".release", created empty, and lets the held
    // controls complete.
    QFile release(env.report + ".release");
    ASSERT_TRUE(release.open(QIODevice::WriteOnly));
    release.close();
    std::map<int, std::uint32_t> all;
    for (int id = 1; id <= 16; ++id)
        all[id] = err::Success;
    // All 16 held controls on the first connection complete with Success.
    EXPECT_EQ(answers(one, 16), all);
    EXPECT_EQ(answers(other, 1), (std::map<int, std::uint32_t>{{100, err::Success}}));
    // Sixteen of the one connection and the other's reached the service; the refused one did not.
    EXPECT_EQ(env.reportLines().filter("control 4").size(), 17);

    all.clear();
    for (int id = 200; id < 216; ++id)
        all[id] = err::Success;
    // After the 16 answers the connection has room again for a full 16 more.
    sendControls(one, 200, 16);
    EXPECT_EQ(answers(one, 16), all);
    env.mgr->control("hold", Control::Stop);
    EXPECT_TRUE(env.mgr->waitForState("hold", State::Stopped, 5000).second);
}
