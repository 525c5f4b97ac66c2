/*
 * Reduces the whole process to the kept capabilities. dropPrivileges first limits the calling
 * thread, then installs a real-time signal handler and signals each thread that /proc/self/task
 * reports as holding more. Each handler limits its own thread and counts an answer, and a failure
 * if it had one, in shared atomics. This scan, signal and wait repeats for up to ten rounds, after
 * which the signal is ignored and a final scan decides the result. threadsAboveKept checks five
 * capability lines per thread.
 */
#include "privileges.h"

#include "threadCapabilities.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace mirel::tunnel {

namespace {

std::uint64_t keptMask()
{
    std::uint64_t mask = 0;
    for (int c : keptCapabilities())
        mask |= caps::bit(c);
    return mask;
}

// Read by the signal handler: set before any signal is sent.
std::uint64_t g_kept = 0;
int g_lastCap = CAP_LAST_CAP;
std::atomic<int> g_answered{0};
std::atomic<int> g_failed{0};

// Every signal is counted as answered, even a failed one, so the sender stops waiting as soon as
// all have run. errno is restored because the handler interrupts arbitrary code.
void onDropSignal(int)
{
    const int saved = errno;
    if (!caps::limitThreadCapabilities(g_kept, g_kept, g_lastCap))
        g_failed.fetch_add(1);
    g_answered.fetch_add(1);
    errno = saved;
}

// Each of the five sets must parse as hex and hold no bit outside kept. If kept were 0x1000, a
// CapPrm of 0x3000 leaves 0x2000 outside it and fails.
bool threadWithin(const QString &tid, std::uint64_t kept)
{
    QFile f(QStringLiteral("/proc/self/task/%1/status").arg(tid));
    if (!f.open(QIODevice::ReadOnly))
        return true;  // gone meanwhile
    int seen = 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        for (const char *set : {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"}) {
            if (!line.startsWith(set))
                continue;
            ++seen;
            bool ok = false;
            const std::uint64_t value = line.mid(int(std::strlen(set))).trimmed().toULongLong(&ok, 16);
            if (!ok || (value & ~kept))
                return false;
        }
    }
    // A status missing any of the five lines counts as not within.
    return seen == 5;
}

QStringList threadIds()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

QString failure(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(strerror(errno)));
}

} // namespace

std::vector<int> keptCapabilities() { return {CAP_NET_ADMIN}; }

bool dropThreadPrivileges(QString *error)
{
    const std::uint64_t kept = keptMask();
    if (caps::limitThreadCapabilities(kept, kept, caps::lastCapability()))
        return true;
    if (error)
        *error = failure("Unable to drop capabilities");
    return false;
}

QStringList threadsAboveKept()
{
    const std::uint64_t kept = keptMask();
    QStringList out;
    for (const QString &tid : threadIds())
        if (!threadWithin(tid, kept))
            out << tid;
    return out;
}

bool dropPrivileges(QString *error)
{
    // Written before any signal is sent, since the handlers read them.
    g_kept = keptMask();
    g_lastCap = caps::lastCapability();
    if (!dropThreadPrivileges(error))
        return false;

    // Each other thread drops its own in a handler of this signal.
    const int sig = SIGRTMIN + 5;
    struct sigaction sa {};
    sa.sa_handler = onDropSignal;
    sigemptyset(&sa.sa_mask);
    // With SA_RESTART, system calls interrupted in the signalled threads resume instead of failing
    // with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
    const pid_t self = pid_t(syscall(SYS_gettid));
    QStringList above;
    // A thread made meanwhile by one that had not dropped yet is caught in
    // the next round.
    for (int round = 0; round < 10; ++round) {
        above = threadsAboveKept();
        if (above.isEmpty())
            break;
        g_answered = 0;
        g_failed = 0;
        int sent = 0;
        for (const QString &tid : std::as_const(above)) {
            const pid_t t = pid_t(tid.toInt());
            // The calling thread is never signalled, and a thread that exited before tgkill is not
            // counted, so the wait below does not expect its answer.
            if (t != self && syscall(SYS_tgkill, getpid(), t, sig) == 0)
                ++sent;
        }
        // Up to 2000 pauses of 1 ms each, so about two seconds per round.
        for (int i = 0; i < 2000 && g_answered.load() < sent; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // One failed handler ends the rounds. The final scan then names the threads still above.
        if (g_failed.load() > 0)
            break;
    }
    // A late signal must find nothing to do rather than the default action.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(sig, &ignore, nullptr);
    above = threadsAboveKept();
    if (above.isEmpty())
        return true;
    if (error)
        *error = QStringLiteral("Unable to drop the capabilities of thread %1").arg(above.join(QStringLiteral(", ")));
    return false;
}

} // namespace mirel::tunnel
