// A small service program driven by its arguments, for the manager's tests:
//   scm_test_service <report-file> <mode> [win32 exit] [specific exit]
// modes: normal (runs until STOP/SHUTDOWN, then stops with the given codes),
//        crash (reports running, then exits without reporting stopped),
//        noconnect (never calls the dispatcher), slowstart (stays start pending
//        until STOP... not accepted; ends by itself after 3 s), holdcontrols
//        (as normal, but its first INTERROGATE returns only once the file
//        <report-file>.release exists, at most 20 s).
// The report file gets one line per fact: argv, boot, locked, control, result.
#include "dispatcher.h"

#include <QFile>

#include <chrono>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace mirel::scm;

static QString g_report;

static void note(const QString &line)
{
    QFile f(g_report);
    if (f.open(QIODevice::Append))
        f.write(line.toUtf8() + '\n');
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return 64;
    g_report = QString::fromLocal8Bit(argv[1]);
    const QString mode = QString::fromLocal8Bit(argv[2]);
    const std::uint32_t win32 = argc > 3 ? std::uint32_t(std::stoul(argv[3])) : 0;
    const std::uint32_t specific = argc > 4 ? std::uint32_t(std::stoul(argv[4])) : 0;
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    note("argv " + args.mid(3).join('|'));
    if (mode == "noconnect") {
        ::sleep(60);
        return 0;
    }

    const std::uint32_t rc = runServiceDispatcher("test", [&](ServiceHandle &h) {
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
        ServiceStatus st;
        st.state = State::StartPending;
        st.waitHint = 1234; // tells the test that the handler is in place
        bool held = false;
        h.setControlHandler([&](Control c) {
            note(QString("control %1").arg(std::uint32_t(c)));
            if (mode == "holdcontrols" && c == Control::Interrogate && !held) {
                held = true; // the controls behind this one wait in the manager
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!QFile::exists(g_report + ".release") && std::chrono::steady_clock::now() < until)
                    ::usleep(10 * 1000);
            }
            std::lock_guard lock(m);
            if (c == Control::Stop || c == Control::Shutdown) {
                stop = true;
                cv.notify_all();
            } else if (c == Control::Interrogate) {
                st.checkPoint++;
                h.setStatus(st);
            }
        });
        note(QString("boot %1").arg(h.startedAtBoot()));
        note(QString("locked %1").arg(h.databaseLocked()));
        note("args " + h.startArguments().join('|'));
        {
            std::lock_guard lock(m);
            h.setStatus(st);
        }
        if (mode == "slowstart") {
            ::sleep(3);
        } else {
            {
                std::lock_guard lock(m);
                st.state = State::Running;
                st.controlsAccepted = AcceptStop | AcceptShutdown;
                h.setStatus(st);
            }
            if (mode == "crash") {
                ::usleep(200 * 1000);
                std::_Exit(3);
            }
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return stop; });
            st.state = State::StopPending;
            st.controlsAccepted = 0;
            h.setStatus(st);
        }
        ServiceStatus done;
        done.state = State::Stopped;
        done.win32ExitCode = win32;
        done.serviceSpecificExitCode = specific;
        h.setStatus(done);
    });
    note(QString("result %1").arg(rc));
    std::fprintf(stderr, "dispatcher: %u\n", rc);
    return rc == 0 ? 0 : 1;
}
