#pragma once
// Timers of the screens and the tray behind one seam, so that tests can run
// a 15 s countdown or a 50 ms delay on a clock of their own.

#include <chrono>
#include <functional>
#include <memory>

class QObject;

namespace mirel::timers {

class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};

class Source {
public:
    virtual ~Source() = default;
    // Calls tick every period (once when not repeating) until cancelled or
    // destroyed.
    virtual std::unique_ptr<Timer> start(std::chrono::milliseconds period, bool repeating,
                                         std::function<void()> tick) = 0;
};

// A periodic timer; it stops when the handle goes.
std::unique_ptr<Timer> periodic(std::chrono::milliseconds period, std::function<void()> tick);
// Calls done once after the delay; nobody needs to keep it.
void after(std::chrono::milliseconds delay, std::function<void()> done);

// The source in use (the Qt event loop unless replaced; nullptr restores it).
void setSource(Source *source);

} // namespace mirel::timers
