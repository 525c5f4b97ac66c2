/*
 * Each timer is an entry shared between the clock and the handle it returns. The handle holds only
 * a weak pointer to the entry's active flag, so cancelling after the clock is gone does nothing.
 * advance repeatedly picks the earliest due active entry, sets elapsed time to its due time and
 * runs its tick. Entries are never removed, which keeps made() a running count.
 */
#include "fakeClock.h"

#include "coroTest.h"

namespace mirel::test {

namespace {
class FakeTimer : public Timer {
public:
    explicit FakeTimer(std::weak_ptr<bool> active) : active_(std::move(active)) {}
    ~FakeTimer() override { cancel(); }
    void cancel() override
    {
        if (auto a = active_.lock())
            *a = false;
    }
    bool isActive() const override
    {
        auto a = active_.lock();
        return a && *a;
    }

private:
    std::weak_ptr<bool> active_;
};
} // namespace

// The Override member puts this clock in force at construction, and being destroyed first,
// restores the previous clock.
FakeClock::FakeClock(QDateTime start) : start_(std::move(start)), inForce_(Clock::seam(), this) {}

QDateTime FakeClock::now() const
{
    // The time of day is start plus elapsed; setNow moves start_, so elapsed time and every due
    // time stay put.
    return start_.addMSecs(elapsed_.count());
}

void FakeClock::setNow(const QDateTime &now)
{
    // Example: with 5000 ms elapsed, setNow(12:00:00) stores 11:59:55, so now() returns exactly
    // 12:00:00.
    start_ = now.addMSecs(-elapsed_.count());
}

std::unique_ptr<Timer> FakeClock::start(std::chrono::milliseconds period, bool repeating, std::function<void()> tick)
{
    // First due one period from now: at 1000 ms elapsed, a 300 ms timer is due at 1300.
    auto e = std::make_shared<Entry>(Entry{elapsed_ + period, period, repeating, std::move(tick)});
    entries_.push_back(e);
    // The handle sees the entry's flag through an aliasing pointer.
    return std::make_unique<FakeTimer>(std::shared_ptr<bool>(e, &e->active));
}

void FakeClock::advance(std::chrono::milliseconds d)
{
    const auto target = elapsed_ + d;
    for (;;) {
        std::shared_ptr<Entry> next;
        for (const auto &e : entries_) {
            // The strict < means that among equal due times the entry started first fires first.
            if (e->active && e->due <= target && (!next || e->due < next->due))
                next = e;
        }
        if (!next)
            break;
        elapsed_ = next->due;
        // A repeating 300 ms timer started at 0, advanced by 1000, fires at 300, 600 and 900, and
        // is then due at 1200.
        if (next->repeating)
            next->due += next->period;
        else
            next->active = false;
        ++fired_;
        auto tick = next->tick; // the tick may drop its own timer
        tick();
        // A short real spin lets events queued by the tick run before the next one fires.
        spin(std::chrono::milliseconds(5));
    }
    // Elapsed time reaches the target even when no timer fell due.
    elapsed_ = target;
}

int FakeClock::activeTimers() const
{
    int n = 0;
    for (const auto &e : entries_)
        n += e->active ? 1 : 0;
    return n;
}

QList<std::chrono::milliseconds> FakeClock::running() const
{
    QList<std::chrono::milliseconds> out;
    for (const auto &e : entries_)
        if (e->active)
            out << e->period;
    return out;
}

} // namespace mirel::test
