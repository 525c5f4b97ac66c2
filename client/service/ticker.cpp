/*
 * Supplies tickers. make returns the factory's ticker when a factory is set; otherwise it returns
 * a TimerTicker, whose QTimer timeout is re-emitted as tick.
 */
#include "ticker.h"

#include <QTimer>

namespace mirel {

namespace {

class TimerTicker : public Ticker {
public:
    explicit TimerTicker(QObject *parent) : Ticker(parent)
    {
        connect(&timer_, &QTimer::timeout, this, &Ticker::tick);
    }
    void start(std::chrono::milliseconds interval) override { timer_.start(interval); }
    void cancel() override { timer_.stop(); }
    bool isActive() const override { return timer_.isActive(); }

private:
    QTimer timer_;
};

Ticker::Factory &factory()
{
    // A function-local static, built at first use. An empty std::function tests false, which
    // selects the QTimer path.
    static Ticker::Factory f;
    return f;
}

} // namespace

Ticker *Ticker::make(QObject *parent)
{
    if (factory())
        return factory()(parent);
    return new TimerTicker(parent);
}

void Ticker::setFactory(Factory f)
{
    factory() = std::move(f);
}

} // namespace mirel
