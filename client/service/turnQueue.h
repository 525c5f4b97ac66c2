#pragma once
// First come, first served turns. A caller takes a ticket and runs when it is
// served; the next ticket is woken from the event loop once the turn has
// ended (also by an exception), never inside the ending caller's stack.

#include <QObject>
#include <QCoroTask>

namespace mirel {

class TurnQueue : public QObject {
    Q_OBJECT
public:
    // Ends the turn when it goes out of scope.
    class Turn {
    public:
        explicit Turn(TurnQueue &queue) : queue_(queue), ticket_(queue.next_++) {}
        ~Turn() { queue_.done(); }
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

signals:
    void advanced();

private:
    void done();

    quint64 next_ = 0;
    quint64 serving_ = 0;
};

} // namespace mirel
