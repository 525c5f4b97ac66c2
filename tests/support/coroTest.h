#pragma once
// Runs a QCoro task to its end on the Qt event loop, with a time limit, so
// asynchronous code is tested as it really runs.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace mirel::test {

class TaskTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {
template <typename T>
struct TaskState {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
    QEventLoop *loop = nullptr;
};

template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<TaskState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}
} // namespace detail

// Runs the event loop until the task ends; rethrows its exception; throws
// TaskTimeout when it has not ended within the limit.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto state = std::make_shared<detail::TaskState<T>>();
    auto driver = detail::drive<T>(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(limit);
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done)
        throw TaskTimeout("task did not finish within " + std::to_string(limit.count()) + " ms");
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

// Spins the event loop until pred() holds or the limit passes; gives pred().
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(limit);
    // Sleeps between tries: a predicate that asks another process (the
    // service manager, say) must not keep it busy, nor take the CPU from the
    // processes it waits for. The tick bounds each sleep.
    QTimer tick;
    tick.start(10);
    while (!pred() && deadline.isActive())
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return pred();
}

// Runs the event loop for the given time.
void spin(std::chrono::milliseconds duration);

// Folder of the source tree and the build tree (set by CTest).
QString sourceDir();
QString binaryDir();

} // namespace mirel::test
