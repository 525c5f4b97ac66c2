#pragma once
// For liveness checks: the longest pause between turns of the event loop
// while one of these lives, seen by a 10 ms timer.

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace mirel::test {

class LoopGaps {
public:
    LoopGaps()
    {
        clock_.start();
        QObject::connect(&timer_, &QTimer::timeout, [this] { worst_ = std::max(worst_, clock_.restart()); });
        timer_.start(10);
    }
    // In milliseconds.
    qint64 worst() const { return worst_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 worst_ = 0;
};

} // namespace mirel::test
