#pragma once
// A first-come first-served lock for coroutines on one event loop: the
// plugin's start, stop and initialise must not interleave.

#include <QObject>
#include <QPointer>

#include <coroutine>
#include <deque>
#include <memory>

namespace mirel::wgnative {

class AsyncLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncLock *lock) : lock_(lock) {}
        Guard(Guard &&other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard &operator=(Guard &&other) noexcept
        {
            release();
            lock_ = std::exchange(other.lock_, nullptr);
            return *this;
        }
        ~Guard() { release(); }
        void release()
        {
            if (auto *lock = std::exchange(lock_, nullptr))
                lock->unlock();
        }

    private:
        AsyncLock *lock_ = nullptr;
    };

    class Awaiter {
    public:
        explicit Awaiter(AsyncLock *lock) : lock_(lock) {}
        bool await_ready() noexcept
        {
            if (lock_->held_)
                return false;
            lock_->held_ = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter) { lock_->waiters_.push_back(waiter); }
        Guard await_resume() noexcept { return Guard(lock_); }

    private:
        AsyncLock *lock_;
    };

    // The context object schedules the hand-over on the event loop.
    explicit AsyncLock(QObject *context) : context_(context) {}

    // co_await lock.lock() gives a guard that releases on destruction.
    Awaiter lock() { return Awaiter(this); }
    bool isHeld() const { return held_; }

private:
    void unlock()
    {
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        // Stays held: ownership passes to the next waiter, resumed later on the loop.
        auto next = waiters_.front();
        waiters_.pop_front();
        QMetaObject::invokeMethod(context_, [next]() { next.resume(); }, Qt::QueuedConnection);
    }

    QObject *context_;
    bool held_ = false;
    std::deque<std::coroutine_handle<>> waiters_;
};

} // namespace mirel::wgnative
