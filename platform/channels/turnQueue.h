#pragma once
// First come, first served turns for coroutines on one event loop. A caller
// takes a ticket and runs when it is served; the next ticket is woken from
// the event loop once the turn has ended (also by an exception), never inside
// the ending caller's stack. A queue that goes wakes nobody any more.

#include <QObject>
#include <QTimer>
#include <QCoroTask>

#include <coroutine>
#include <map>
#include <set>

namespace mirel::channels {

class TurnQueue {
public:
    // Ends the turn when it goes out of scope.
    class Turn {
    public:
        explicit Turn(TurnQueue &queue) : queue_(queue), ticket_(queue.next_++) {}
        ~Turn() { queue_.end(ticket_); }
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;

        // Completes once every earlier turn has ended.
        QCoro::Task<void> wait() { co_await Waiter(queue_, ticket_); }

    private:
        TurnQueue &queue_;
        quint64 ticket_;
    };

    TurnQueue() = default;
    TurnQueue(const TurnQueue &) = delete;
    TurnQueue &operator=(const TurnQueue &) = delete;

    // True while a turn runs or waits.
    bool pending() const { return next_ != serving_; }

private:
    class Waiter {
    public:
        Waiter(TurnQueue &queue, quint64 ticket) : queue_(queue), ticket_(ticket) {}
        bool await_ready() const noexcept { return queue_.serving_ == ticket_; }
        void await_suspend(std::coroutine_handle<> caller) { queue_.waiting_[ticket_] = caller; }
        void await_resume() const noexcept {}

    private:
        TurnQueue &queue_;
        quint64 ticket_;
    };

    void end(quint64 ticket)
    {
        waiting_.erase(ticket); // still waiting: its caller is gone
        ended_.insert(ticket);
        const quint64 before = serving_;
        while (ended_.erase(serving_))
            ++serving_;
        if (serving_ != before)
            QTimer::singleShot(0, &context_, [this] { wakeServed(); });
    }

    void wakeServed()
    {
        const auto it = waiting_.find(serving_);
        if (it == waiting_.end())
            return;
        const std::coroutine_handle<> caller = it->second;
        waiting_.erase(it);
        caller.resume();
    }

    // Wake-ups are delivered through it, so none arrives after the queue has gone.
    QObject context_;
    quint64 next_ = 0;
    quint64 serving_ = 0;
    // Turns that ended while an earlier one still ran (a waiting caller
    // that was destroyed): skipped once the earlier ones have ended.
    std::set<quint64> ended_;
    // Only the served ticket is ever resumed, so wake-ups left over from
    // turns that ended together cannot resume a waiter twice.
    std::map<quint64, std::coroutine_handle<>> waiting_;
};

} // namespace mirel::channels
