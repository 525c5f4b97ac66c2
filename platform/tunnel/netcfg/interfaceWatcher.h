#pragma once
// Waits for the adapter's network interface to show up (present and up),
// configures it once, and reports route changes afterwards (the MTU follows
// the default route). A watchdog reports the interface missing after a limit;
// an interface that goes away (its data plane ended) is reported at once.

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace mirel::tunnel {

class InterfaceWatcher {
public:
    struct Callbacks {
        // Configures the interface; false with *error (and *code) on failure.
        std::function<bool(QString *error, int *code)> configure;
        std::function<void(int code, const QString &message)> onError;
        std::function<void()> onSetUp;
        std::function<void()> onRouteChange;  // after set-up only
    };

    static constexpr int kMissingCode = 3;
    static QString missingMessage() { return QStringLiteral("TCP/IP interface for adapter did not appear after one minute"); }
    static QString goneMessage() { return QStringLiteral("TCP/IP interface for adapter went away"); }

    InterfaceWatcher();
    ~InterfaceWatcher();
    InterfaceWatcher(const InterfaceWatcher &) = delete;
    InterfaceWatcher &operator=(const InterfaceWatcher &) = delete;

    // Opens the notification socket (in the calling thread's namespace).
    bool open(QString *error);
    // Starts watching ifindex; callbacks run on the watcher's thread, one at a time.
    void watch(unsigned ifindex, Callbacks callbacks, std::chrono::milliseconds appearLimit = std::chrono::seconds(60));
    void stop();

private:
    void run(unsigned ifindex, Callbacks cb, std::chrono::milliseconds limit);
    int m_sock = -1;
    int m_wake = -1;
    std::thread m_thread;
};

} // namespace mirel::tunnel
