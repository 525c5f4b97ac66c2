#pragma once
// First come, first served turns. A caller takes a ticket and runs when it is
// served; the next ticket is woken from the event loop once the turn has
// ended (also by an exception), never inside the ending caller's stack.

#include <QObject>
#include <QCoroTask>

#include <coroutine>
#include <map>
#include <set>

namespace mirel {

class TurnQueue : public QObject {
    Q_OBJECT
public:
    // Ends the turn when it goes out of scope.
    class Turn {
    public:
        explicit Turn(TurnQueue &queue) : queue_(queue), ticket_(queue.next_++) {}
        ~Turn() { queue_.end(ticket_); }
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;

        // Completes once every earlier turn has ended.
        QCoro::Task<void> wait();

    private:
        TurnQueue &queue_;
        quint64 ticket_;
    };

    // True while a turn runs or waits.
    bool pending() const { return next_ != serving_; }

private:
    class Waiter;

    void end(quint64 ticket);
    void wakeServed();

    quint64 next_ = 0;
    quint64 serving_ = 0;
    // Turns that ended while an earlier one still ran (a waiting caller
    // that was destroyed): skipped once the earlier ones have ended.
    std::set<quint64> ended_;
    // Only the served ticket is ever resumed, so wake-ups left over from
    // turns that ended together cannot resume a waiter twice.
    std::map<quint64, std::coroutine_handle<>> waiting_;
};

} // namespace mirel
