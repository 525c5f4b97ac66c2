#pragma once
// The tests' one fake clock. While it lives it is the client's clock: the time
// of day stands still until the test sets it or moves the clock on, and timers
// fire only when the test moves it. When it goes, the clock in force before
// it comes back.

#include "override.h"
#include "service/clock.h"

#include <QDateTime>
#include <QList>

#include <chrono>
#include <memory>
#include <vector>

namespace mirel::test {

class FakeClock : public Clock {
public:
    explicit FakeClock(QDateTime start = QDateTime::currentDateTime());
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    QDateTime now() const override;
    std::unique_ptr<Timer> start(std::chrono::milliseconds period, bool repeating,
                                 std::function<void()> tick) override;

    // The time of day jumps; the timers keep their times.
    void setNow(const QDateTime &now);
    // Fires every timer that falls due, in order of time, up to elapsed() + d;
    // the time of day moves on with it.
    void advance(std::chrono::milliseconds d);
    std::chrono::milliseconds elapsed() const { return elapsed_; }

    int activeTimers() const;
    // The periods of the timers that still run, oldest first.
    QList<std::chrono::milliseconds> running() const;
    // Timers started on this clock so far, and ticks it has fired.
    int made() const { return int(entries_.size()); }
    int fired() const { return fired_; }

private:
    struct Entry {
        std::chrono::milliseconds due;
        std::chrono::milliseconds period;
        bool repeating;
        std::function<void()> tick;
        bool active = true;
    };
    std::vector<std::shared_ptr<Entry>> entries_;
    std::chrono::milliseconds elapsed_{0};
    QDateTime start_;
    int fired_ = 0;
    Override inForce_; // last: goes first
};

} // namespace mirel::test
