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

namespace {

// The child's environment: this process's, with the entries env names replaced.
std::vector<QByteArray> childEnvironment(const QStringList &env)
{
    std::vector<QByteArray> envStore;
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
    return envStore;
}

// A null-terminated array of pointers into store, which must outlive it.
std::vector<char *> pointersTo(std::vector<QByteArray> &store)
{
    std::vector<char *> out;
    for (QByteArray &a : store)
        out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// Starts the child with stdin from in[0] and stdout and stderr to out[1];
// posix_spawnp's result.
int spawnChild(pid_t *pid, char *const args[], char *const envs[], const int in[2], const int out[2])
{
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
    const int rc = posix_spawnp(pid, args[0], &fa, &attr, args, envs);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

// Reads fd to its end, handing each line (and a last unterminated one) to onLine.
void readLines(int fd, const std::function<void(const QString &line)> &onLine)
{
    QByteArray pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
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
}

} // namespace

ChildResult runChild(const QStringList &argv, const QStringList &env, const QByteArray &input,
                     const std::function<void(const QString &line)> &onLine)
{
    ChildResult result;
    if (argv.isEmpty()) {
        result.error = QStringLiteral("nothing to run");
        return result;
    }
    std::vector<QByteArray> argStore;
    for (const QString &a : argv)
        argStore.push_back(a.toLocal8Bit());
    std::vector<QByteArray> envStore = childEnvironment(env);
    const std::vector<char *> args = pointersTo(argStore);
    const std::vector<char *> envs = pointersTo(envStore);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        result.error = QString::fromLocal8Bit(strerror(errno));
        return result;
    }
    pid_t pid = -1;
    const int rc = spawnChild(&pid, args.data(), envs.data(), in, out);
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
    readLines(out[0], onLine);
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace mirel::tunnel
