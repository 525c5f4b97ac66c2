#include "service/turnQueue.h"

#include <QTimer>
#include <QCoroSignal>

namespace mirel {

QCoro::Task<void> TurnQueue::Turn::wait()
{
    while (queue_.serving_ != ticket_)
        co_await qCoro(&queue_, &TurnQueue::advanced);
}

void TurnQueue::done()
{
    ++serving_;
    QTimer::singleShot(0, this, [this] { emit advanced(); });
}

} // namespace mirel
