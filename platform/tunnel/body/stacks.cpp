/*
 * Collects a backtrace of every thread of the process as text. The calling thread unwinds itself.
 * Every other thread listed under /proc/self/task is sent a real-time signal, and the handler,
 * running on that thread, stores its frames in the shared g_capture. For each thread the caller
 * sets count to -1, stores the target tid, sends the signal, polls count and clears tid again, so
 * only one thread is captured at a time and the old signal handler is put back at the end.
 */
#include "stacks.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mirel::tunnel {

namespace {
constexpr int kFrames = 48;
struct Capture {
    std::atomic<pid_t> tid{0};
    void *frames[kFrames];
    std::atomic<int> count{-1};
};
Capture g_capture;

void onStackSignal(int)
{
    // Ignores delivery on any thread other than the current target, e.g. a late signal from an
    // earlier round.
    if (g_capture.tid.load() != pid_t(syscall(SYS_gettid)))
        return;
    g_capture.count.store(backtrace(g_capture.frames, kFrames));
}

QString threadName(const QString &tid)
{
    QFile f("/proc/self/task/" + tid + "/comm");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

void appendFrames(QStringList &out, void *const *frames, int n)
{
    // If backtrace_symbols fails, each frame is printed as "?"; the returned array is released
    // with a single free.
    char **symbols = backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i)
        out << QStringLiteral("    ") + (symbols ? QString::fromLocal8Bit(symbols[i]) : QStringLiteral("?"));
    std::free(symbols);
}
} // namespace

QStringList allThreadStacks()
{
    void *warm[2];
    backtrace(warm, 2);  // loads the unwinder before any signal handler needs it
    const int sig = SIGRTMIN + 4;
    struct sigaction sa {}, old{};
    sa.sa_handler = onStackSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets blocking calls that the signal interrupts in a sampled thread resume instead
    // of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, &old);

    QStringList out;
    const pid_t self = pid_t(syscall(SYS_gettid));
    const QStringList tids = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &t : tids) {
        const pid_t tid = pid_t(t.toInt());
        out << QStringLiteral("thread %1 [%2]:").arg(t, threadName(t));
        if (tid == self) {
            void *frames[kFrames];
            appendFrames(out, frames, backtrace(frames, kFrames));
            continue;
        }
        g_capture.count.store(-1);
        g_capture.tid.store(tid);
        if (syscall(SYS_tgkill, getpid(), tid, sig) == 0) {
            // Waits at most 50 × 10 ms = 500 ms for each thread; a thread whose handler never ran
            // is listed as "(no answer)".
            for (int i = 0; i < 50 && g_capture.count.load() < 0; ++i)
                usleep(10 * 1000);
        }
        const int n = g_capture.count.load();
        g_capture.tid.store(0);
        if (n > 0)
            appendFrames(out, g_capture.frames, n);
        else
            out << QStringLiteral("    (no answer)");
    }
    // Puts back whatever handler the signal had before this call.
    sigaction(sig, &old, nullptr);
    return out;
}

} // namespace mirel::tunnel
