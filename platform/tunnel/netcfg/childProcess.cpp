#include "childProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace mirel::tunnel {

ChildResult runChild(const QStringList &argv, const QStringList &env, const QByteArray &input,
                     const std::function<void(const QString &line)> &onLine)
{
    ChildResult result;
    if (argv.isEmpty()) {
        result.error = QStringLiteral("nothing to run");
        return result;
    }
    std::vector<QByteArray> argStore, envStore;
    for (const QString &a : argv)
        argStore.push_back(a.toLocal8Bit());
    QStringList overridden;
    for (const QString &e : env) {
        envStore.push_back(e.toLocal8Bit());
        overridden << e.section('=', 0, 0) + '=';
    }
    for (char **e = environ; e && *e; ++e) {
        const QString entry = QString::fromLocal8Bit(*e);
        bool replaced = false;
        for (const QString &o : overridden)
            replaced = replaced || entry.startsWith(o);
        if (!replaced)
            envStore.push_back(QByteArray(*e));
    }
    std::vector<char *> args, envs;
    for (QByteArray &a : argStore)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (QByteArray &e : envStore)
        envs.push_back(e.data());
    envs.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        result.error = QString::fromLocal8Bit(strerror(errno));
        return result;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    // Children start with the signals as a program expects them, not as this
    // process set them (SIGPIPE ignored, SIGTERM caught).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envs.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        result.error = QString::fromLocal8Bit(strerror(rc));
        return result;
    }
    result.started = true;
    // Input is small (a resolver list); a child that reads none must not block us.
    signal(SIGPIPE, SIG_IGN);
    if (!input.isEmpty() && ::write(in[1], input.constData(), size_t(input.size())) < 0) {
        // the child went away early; its exit code tells
    }
    ::close(in[1]);
    QByteArray pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buf, n);
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            if (onLine)
                onLine(QString::fromUtf8(pending.left(nl)));
            pending.remove(0, nl + 1);
        }
    }
    if (!pending.isEmpty() && onLine)
        onLine(QString::fromUtf8(pending));
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace mirel::tunnel
