/*
 * Reruns the current gtest case as another user. It builds a temporary folder tree owned by that
 * user, then starts this same test binary filtered to the one case, with a trimmed environment.
 * The child takes the given uid and gid through becomeUser after fork and before exec. The merged
 * output is then read to tell whether the case could not start, skipped, or passed.
 */
#include "asUser.h"
#include "users.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

namespace mirel::test {

namespace {

// Creates the folder and its parents, gives it to uid:gid and sets mode 0700, stopping at the
// first failing step.
bool ownedFolder(const QString &path, uid_t uid, gid_t gid)
{
    const QByteArray p = QFile::encodeName(path);
    return QDir().mkpath(path) && ::chown(p.constData(), uid, gid) == 0 && ::chmod(p.constData(), 0700) == 0;
}

} // namespace

UserRun rerunCurrentTestAs(uid_t uid, gid_t gid, int timeoutMs)
{
    UserRun run;
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Changing identity needs an effective uid of 0, and without a running case there is no name
    // to filter on.
    if (::geteuid() != 0 || !info) {
        run.notRun = QStringLiteral("only root runs a case as another user");
        return run;
    }
    QTemporaryDir dir;
    const QString home = dir.path() + "/home", runtime = dir.path() + "/runtime", tmp = dir.path() + "/tmp";
    // The temporary root is chowned as well: if it stayed root's with mode 0700, the user could
    // not reach the folders inside it.
    if (!dir.isValid() || !ownedFolder(dir.path(), uid, gid) || !ownedFolder(home, uid, gid)
        || !ownedFolder(runtime, uid, gid) || !ownedFolder(tmp, uid, gid)) {
        run.notRun = QStringLiteral("cannot make folders for user %1 in %2").arg(uid).arg(dir.path());
        return run;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The test entry point set these to root's own folders; the new process
    // makes its own.
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "MIREL_DPAPI_MACHINE_KEY", "MIREL_DPAPI_USER_KEY", "DBUS_SESSION_BUS_ADDRESS",
                             "XAUTHORITY", "GTEST_OUTPUT"})
        env.remove(QString::fromLatin1(name));
    env.insert("HOME", home);
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("TMPDIR", tmp);

    // Produces "Suite.Name": it selects only this case and also locates the case's own status
    // lines in the output.
    const QString filter = QString::fromLatin1(info->test_suite_name()) + '.' + QString::fromLatin1(info->name());
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(home);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProgram(QCoreApplication::applicationFilePath());
    p.setArguments({"--gtest_filter=" + filter});
    const Credentials who{uid, gid, {}};
    // The modifier runs only in the child, so this process keeps root.
    p.setChildProcessModifier([who] { becomeUser(who); });
    p.start();
    if (!p.waitForStarted(5000)) {
        run.notRun = QStringLiteral("user %1 cannot run %2: %3")
                         .arg(uid)
                         .arg(QCoreApplication::applicationFilePath(), p.errorString());
        return run;
    }
    ProcResult &r = run.process;
    // On timeout the child is killed, and the result is neither passed nor notRun; the output ends
    // with a note saying so.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        r.out = p.readAll() + "\n(killed at the time limit)";
        return run;
    }
    r.finished = p.exitStatus() == QProcess::NormalExit;
    r.exitCode = p.exitCode();
    r.out = p.readAll();
    // A normal exit with code 126 and no output is treated as the child failing to take the
    // credentials before the test started.
    if (r.finished && r.exitCode == 126 && r.out.isEmpty()) {
        run.notRun = QStringLiteral("cannot take the credentials of user %1").arg(uid);
        return run;
    }
    // The verdict comes from gtest's status lines for this filter; passing also needs a normal
    // exit with code 0.
    run.skipped = r.out.contains("[  SKIPPED ] " + filter.toUtf8());
    run.passed = r.finished && r.exitCode == 0 && r.out.contains("[       OK ] " + filter.toUtf8());
    return run;
}

} // namespace mirel::test
