#include "service/clock.h"

#include <QTimer>

namespace mirel {

namespace {

class QtTimer : public Timer {
public:
    QtTimer(std::chrono::milliseconds period, bool repeating, std::function<void()> tick) : timer_(new QTimer)
    {
        timer_->setSingleShot(!repeating);
        timer_->setTimerType(Qt::CoarseTimer);
        QObject::connect(timer_, &QTimer::timeout, [tick = std::move(tick)] { tick(); });
        timer_->start(period);
    }
    // The handle may go inside the timer's own timeout: the QTimer goes later.
    ~QtTimer() override
    {
        timer_->stop();
        timer_->deleteLater();
    }
    void cancel() override { timer_->stop(); }
    bool isActive() const override { return timer_->isActive(); }

private:
    QTimer *timer_;
};

class SystemClock : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    std::unique_ptr<Timer> start(std::chrono::milliseconds period, bool repeating,
                                 std::function<void()> tick) override
    {
        return std::make_unique<QtTimer>(period, repeating, std::move(tick));
    }
};

} // namespace

Seam<Clock *> &Clock::seam()
{
    static Seam<Clock *> s(nullptr);
    return s;
}

Clock &Clock::current()
{
    static SystemClock system;
    Clock *c = seam().get();
    return c ? *c : system;
}

std::unique_ptr<Timer> Clock::periodic(std::chrono::milliseconds period, std::function<void()> tick)
{
    return current().start(period, true, std::move(tick));
}

void Clock::after(std::chrono::milliseconds delay, std::function<void()> done)
{
    // The timer owns itself until it has fired.
    auto holder = std::make_shared<std::unique_ptr<Timer>>();
    *holder = current().start(delay, false, [holder, done = std::move(done)]() mutable {
        // Released once this call returns: a clock's timer may go inside its own tick.
        auto keep = std::move(*holder);
        done();
    });
}

} // namespace mirel
