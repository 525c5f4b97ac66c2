#pragma once
// The client's clock: the time of day and the timers of the screens, the tray
// and the log-in services (countdowns, delays, the carousel's turns), so that
// a test runs a 15 s countdown or a 50 ms delay, and reads "now", on a clock
// of its own. Not through it: the toast's display time, the pull-to-refresh
// wheel's idle timer, the window manager's wait for its window, and the
// animations.

#include "service/seam.h"

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

namespace mirel {

class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
    // Calls tick every period (once when not repeating) until cancelled or
    // destroyed. The handle may be dropped from inside its own tick.
    virtual std::unique_ptr<Timer> start(std::chrono::milliseconds period, bool repeating,
                                         std::function<void()> tick) = 0;

    // The clock in force: the system's time and the Qt event loop's timers
    // unless a test has put another in (nullptr: the system's).
    static Clock &current();
    static Seam<Clock *> &seam();

    // A periodic timer on the clock in force; it stops when the handle goes.
    static std::unique_ptr<Timer> periodic(std::chrono::milliseconds period, std::function<void()> tick);
    // Calls done once after the delay on the clock in force; nobody needs to keep it.
    static void after(std::chrono::milliseconds delay, std::function<void()> done);
};

} // namespace mirel
