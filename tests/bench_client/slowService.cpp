// A stand-in tunnel service for the client benchmark: reports start pending
// and stays there until the file "go-running" appears in its folder, then
// reports running until it is stopped. It touches no network.
#include "dispatcher.h"

#include <QFileInfo>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace mirel::scm;

// Started by the manager as: mirel_bench_slow_service <service name> <folder>.
int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const QString name = QString::fromLocal8Bit(argv[1]);
    const QString goRunning = QString::fromLocal8Bit(argv[2]) + "/go-running";

    const std::uint32_t rc = runServiceDispatcher(name, [&](ServiceHandle &h) {
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
        h.setControlHandler([&](Control control) {
            std::lock_guard lock(m);
            if (control == Control::Stop || control == Control::Shutdown) {
                stop = true;
                cv.notify_all();
            }
        });
        ServiceStatus st;
        st.state = State::StartPending;
        st.controlsAccepted = AcceptStop | AcceptShutdown;
        h.setStatus(st);
        bool running = false;
        std::unique_lock lock(m);
        while (!stop) {
            cv.wait_for(lock, std::chrono::milliseconds(50));
            if (!running && QFileInfo::exists(goRunning)) {
                running = true;
                st.state = State::Running;
                h.setStatus(st);
            }
        }
        st.state = State::StopPending;
        st.controlsAccepted = 0;
        h.setStatus(st);
        ServiceStatus done;
        done.state = State::Stopped;
        h.setStatus(done);
    });
    return rc == 0 ? 0 : 1;
}
