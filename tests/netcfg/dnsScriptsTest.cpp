/*
 * Tests DNS settings applied through a resolvconf command inside a resolver sandbox, the gate and
 * runner for user scripts, and the capability drop for one process and for all of its threads. The
 * DNS tests read back the sandboxed resolver file while the Dns object lives and again after it is
 * gone, and they compare the host's /etc/resolv.conf byte for byte. The script tests set the gate
 * in two ways: through a scoped guard, or through a registry hive that an environment variable
 * points at a temporary directory. The privilege tests fork or use a death test, so the drop never
 * reaches the test runner itself.
 */
#include "netcfgFixture.h"
#include "netcfg/dns.h"
#include "netcfg/privileges.h"
#include "netcfg/scripts.h"
#include "consoleCapture.h"
#include "registry.h"
#include "rootTest.h"

#include <QFile>
#include <QTemporaryDir>

#include <linux/capability.h>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using namespace mirel::test;
using namespace mirel::tunnel;

ROOT_TEST(Dns, SetsServersAndSearchDomainsAndRemovesThem)
{
    ResolvSandbox box;
    QFile host("/etc/resolv.conf");
    ASSERT_TRUE(host.open(QIODevice::ReadOnly));
    // The host file is read before anything runs, so the final comparison proves that every write
    // went to the sandbox.
    const QByteArray before = host.readAll();
    {
        // The Dns object exists only in this block, and the check after the block relies on its
        // end to show that the entries are removed.
        Dns dns(box.wrap({"resolvconf"}));
        QString error;
        ASSERT_TRUE(dns.apply("tn7", {QHostAddress("192.0.2.53"), QHostAddress("2001:db8::53")},
                              {"corp.example", "lab.example"}, &error))
            << error.toStdString();
        const QByteArray conf = box.resolvConf();
        EXPECT_TRUE(conf.contains("nameserver 192.0.2.53\n")) << conf.constData();
        EXPECT_TRUE(conf.contains("nameserver 2001:db8::53\n")) << conf.constData();
        EXPECT_TRUE(conf.contains("search corp.example lab.example")) << conf.constData();
        EXPECT_FALSE(conf.contains("127.0.0.1"));  // the tunnel's servers only
    }
    // The tunnel's server must be gone from the sandboxed file once the Dns object has gone out of
    // scope.
    EXPECT_FALSE(box.resolvConf().contains("192.0.2.53"));
    // readAll left the handle at the end of the file, so it is rewound to read the current
    // contents again.
    host.seek(0);
    EXPECT_EQ(host.readAll(), before);
}

TEST(Dns, RefusesSearchDomainsThatWouldAddResolverLinesAndSkipsEmptySettings)
{
    ResolvSandbox box;
    Dns dns(box.wrap({"resolvconf"}));
    QString error;
    // A search domain with an embedded newline would become a separate nameserver line, so apply
    // must refuse it and write nothing.
    EXPECT_FALSE(dns.apply("tn7", {QHostAddress("192.0.2.53")}, {"x.example\nnameserver 203.0.113.66"}, &error));
    EXPECT_FALSE(box.resolvConf().contains("203.0.113.66"));
    // Nothing to set: resolvconf is not even asked (a failing command would show).
    Dns broken({"/nonexistent/resolvconf"});
    // With no servers and no domains, apply returns true although the command path does not exist,
    // which shows that the command was never started.
    EXPECT_TRUE(broken.apply("tn7", {}, {}, &error));
    // One server is enough to run the command, so the missing program must fail with an error that
    // starts with the fixed prefix.
    EXPECT_FALSE(broken.apply("tn7", {QHostAddress("192.0.2.53")}, {}, &error));
    EXPECT_TRUE(error.startsWith("resolvconf failed")) << error.toStdString();
}

namespace {
// Installs a gate with a fixed answer for one scope and clears it on exit, so a case's setting
// cannot leak into the next iteration or into later tests.
struct GateGuard {
    explicit GateGuard(bool allowed) { setScriptGate([allowed] { return allowed; }); }
    ~GateGuard() { setScriptGate({}); }
};
} // namespace

TEST(Scripts, RunWithTheTunnelNameOnlyWhenAllowed)
{
    QTemporaryDir dir;
    const QString marker = dir.path() + "/ran";
    // printf %s writes the tunnel name from the environment with no trailing newline, so the
    // marker must equal exactly "office", and the echoed word shows that script output reaches the
    // console capture.
    const QString cmd = QStringLiteral("printf %s \"$WIREGUARD_TUNNEL_NAME\" > '%1'; echo said-so").arg(marker);
    struct Case {
        bool allowed;
        QString command;
        ScriptOutcome expected;
        bool markerWritten;
    } cases[] = {
        {true, cmd, ScriptOutcome::Ran, true},
        {false, cmd, ScriptOutcome::Skipped, false},
        {true, "   ", ScriptOutcome::Skipped, false},
        {true, "exit 3", ScriptOutcome::Failed, false},
        {true, "kill -9 $$", ScriptOutcome::Failed, false},
    };
    for (const Case &c : cases) {
        // The marker is removed on each round, so a file left by the first, successful case cannot
        // satisfy a later case.
        QFile::remove(marker);
        GateGuard gate(c.allowed);
        ConsoleCapture console;
        QString error;
        EXPECT_EQ(runScript(c.command, "office", &error), c.expected) << c.command.toStdString();
        const QString log = console.text();
        EXPECT_EQ(QFile::exists(marker), c.markerWritten) << c.command.toStdString();
        if (c.markerWritten) {
            QFile f(marker);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), "office");
            EXPECT_TRUE(log.contains("said-so"));
        }
        if (c.expected == ScriptOutcome::Failed) {
            EXPECT_FALSE(error.isEmpty());
        }
        // The exit status 3 must appear in the error text.
        if (c.command == "exit 3") {
            EXPECT_TRUE(error.contains("3")) << error.toStdString();
        }
        if (!c.allowed) {
            EXPECT_TRUE(log.contains("Skipping")) << log.toStdString();
        }
    }
}

TEST(Scripts, AreAllowedOnlyByANonZeroRegistryDword)
{
    QTemporaryDir hive;
    // The registry is pointed at an empty temporary hive, and clearing the gate on the next line
    // makes scriptsAllowed consult the registry.
    qputenv("MIREL_REGISTRY_ROOT", hive.path().toUtf8());
    setScriptGate({});
    EXPECT_FALSE(scriptsAllowed());  // no key at all
    using namespace mirel::registry;
    const Key wg = Key::openLocalMachine("SOFTWARE", Write).createKey("WireGuard", Read | Write);
    EXPECT_FALSE(scriptsAllowed());  // key without the value
    // The cases run in order and overwrite the same value each time: 0 denies, 1 and 7 both allow,
    // and a string "1" denies, so the value's type matters and not its text.
    struct Case {
        std::function<void()> set;
        bool expected;
    } cases[] = {
        {[&] { wg.setDword("DangerousScriptExecution", 0); }, false},
        {[&] { wg.setDword("DangerousScriptExecution", 1); }, true},
        {[&] { wg.setDword("DangerousScriptExecution", 7); }, true},
        {[&] { wg.setString("DangerousScriptExecution", "1"); }, false},
    };
    for (const Case &c : cases) {
        c.set();
        EXPECT_EQ(scriptsAllowed(), c.expected);
    }
    qunsetenv("MIREL_REGISTRY_ROOT");
}

ROOT_TEST(Privileges, KeepOnlyNetAdminForTheProcessAndItsChildren)
{
    int pipefd[2];
    // The child drops privileges, points its stdout at the pipe and execs a shell, so the
    // capabilities it reports are the ones that survive exec.
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t child = fork();
    if (child == 0) {
        ::close(pipefd[0]);
        QString error;
        // Exit codes 2 and 3 tell a failed drop apart from a failed exec in the printed status.
        if (!dropThreadPrivileges(&error))
            _exit(2);
        dup2(pipefd[1], 1);
        execl("/bin/sh", "sh", "-c", "grep -E '^Cap(Eff|Bnd|Prm)' /proc/self/status", nullptr);
        _exit(3);
    }
    ::close(pipefd[1]);
    QByteArray out;
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        out.append(buf, n);
    ::close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    // The mask is the single NET_ADMIN bit as 16 zero-padded hex digits, the format used in
    // /proc/self/status; CAP_NET_ADMIN is 12, so 1<<12 prints as 0000000000001000.
    const QString mask = QStringLiteral("%1").arg(1ull << CAP_NET_ADMIN, 16, 16, QChar('0'));
    for (const char *field : {"CapBnd", "CapEff", "CapPrm"})
        EXPECT_TRUE(out.contains(QByteArray(field) + ":\t" + mask.toLatin1())) << field << "\n" << out.constData();
}

// Capabilities are per thread: the drop must reach threads that exist
// already, waiting or blocked in a system call, and those made afterwards.
ROOT_TEST(PrivilegesDeathTest, EveryThreadOfTheProcessKeepsOnlyNetAdmin)
{
    // The threadsafe style re-executes the test binary for the death test instead of forking the
    // threaded runner.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
            int fds[2];
            if (pipe(fds) != 0)
                _exit(10);
            std::vector<std::thread> threads;
            for (int i = 0; i < 3; ++i)
                threads.emplace_back([&] {
                    std::unique_lock l(m);
                    // Three threads wait on the condition variable; the fourth blocks in read and
                    // retries on EINTR, so both kinds of waiting thread are covered.
                    cv.wait(l, [&] { return done; });
                });
            threads.emplace_back([&] {
                char c;
                while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
                }
            });
            if (threadsAboveKept().isEmpty())
                _exit(11);  // nothing to drop: the test would prove nothing
            QString error;
            const bool dropped = dropPrivileges(&error);
            const bool allWithin = threadsAboveKept().isEmpty();
            bool laterWithin = false;
            std::thread([&] { laterWithin = threadsAboveKept().isEmpty(); }).join();
            {
                std::lock_guard l(m);
                done = true;
            }
            cv.notify_all();
            if (write(fds[1], "x", 1) != 1)
                _exit(12);
            for (std::thread &t : threads)
                t.join();
            _exit(dropped && allWithin && laterWithin ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
