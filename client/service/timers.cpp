/*
 * Runs timers through a replaceable Source: periodic and after ask the current source, or a
 * built-in Qt one, to start a timer that calls a callback. A Qt timer is a coarse QTimer member,
 * stopped when its owner is destroyed.
 */
#include "service/timers.h"

#include <QCoreApplication>
#include <QTimer>

namespace mirel::timers {

namespace {

class QtTimer : public Timer {
public:
    QtTimer(std::chrono::milliseconds period, bool repeating, std::function<void()> tick)
    {
        timer_.setSingleShot(!repeating);
        timer_.setTimerType(Qt::CoarseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [tick = std::move(tick)] { tick(); });
        timer_.start(period);
    }
    void cancel() override { timer_.stop(); }
    bool isActive() const override { return timer_.isActive(); }

private:
    QTimer timer_;
};

class QtSource : public Source {
public:
    std::unique_ptr<Timer> start(std::chrono::milliseconds period, bool repeating,
                                 std::function<void()> tick) override
    {
        return std::make_unique<QtTimer>(period, repeating, std::move(tick));
    }
};

Source *&current()
{
    static Source *source = nullptr;
    return source;
}

Source &source()
{
    static QtSource qt;
    return current() ? *current() : qt;
}

} // namespace

std::unique_ptr<Timer> periodic(std::chrono::milliseconds period, std::function<void()> tick)
{
    return source().start(period, true, std::move(tick));
}

void after(std::chrono::milliseconds delay, std::function<void()> done)
{
    // The timer owns itself until it has fired.
    auto holder = std::make_shared<std::unique_ptr<Timer>>();
    *holder = source().start(delay, false, [holder, done = std::move(done)]() mutable {
        // Moving the timer out breaks the cycle of holder, lambda and timer. The timer is still
        // running this lambda, so it is not destroyed here; it is handed to a zero-delay
        // event-loop call, which destroys it once that call finishes.
        auto keep = std::move(*holder); // released once this call returns
        done();
        QTimer::singleShot(0, qApp, [keep = std::shared_ptr<Timer>(std::move(keep))] {});
    });
}

void setSource(Source *s)
{
    current() = s;
}

} // namespace mirel::timers
