/*
 * Hands turns out in ticket order. A waiting Turn parks its coroutine in waiting_ until serving_
 * reaches its ticket. Each ending Turn moves serving_ past every consecutively ended ticket, then
 * wakes the served waiter from a zero-delay timer.
 */
#include "service/turnQueue.h"

#include <QTimer>

namespace mirel {

class TurnQueue::Waiter {
public:
    Waiter(TurnQueue &queue, quint64 ticket) : queue_(queue), ticket_(ticket) {}

    // A ticket already served runs on without suspending.
    bool await_ready() const noexcept { return queue_.serving_ == ticket_; }
    void await_suspend(std::coroutine_handle<> caller) { queue_.waiting_[ticket_] = caller; }
    void await_resume() const noexcept {}

private:
    TurnQueue &queue_;
    quint64 ticket_;
};

QCoro::Task<void> TurnQueue::Turn::wait()
{
    co_await Waiter(queue_, ticket_);
}

void TurnQueue::end(quint64 ticket)
{
    waiting_.erase(ticket); // still waiting: its caller is gone
    ended_.insert(ticket);
    const quint64 before = serving_;
    while (ended_.erase(serving_))
        ++serving_;
    if (serving_ != before)
        QTimer::singleShot(0, this, [this] { wakeServed(); });
}

void TurnQueue::wakeServed()
{
    const auto it = waiting_.find(serving_);
    if (it == waiting_.end())
        return;
    const std::coroutine_handle<> caller = it->second;
    waiting_.erase(it);
    caller.resume();
}

} // namespace mirel
