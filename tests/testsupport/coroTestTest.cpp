/*
 * Checks runTask: it waits out a task suspended on a timer, rethrows what the task threw, and
 * throws TaskTimeout when the limit passes first.
 */
#include "coroTest.h"

#include <QCoroTimer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using mirel::test::runTask;

namespace {
QCoro::Task<int> afterDelay(std::chrono::milliseconds delay, int value)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(delay);
    co_await timer;
    co_return value;
}

QCoro::Task<void> failsAfterDelay()
{
    co_await afterDelay(10ms, 0);
    throw std::logic_error("boom");
}
} // namespace

TEST(RunTask, GivesTheResultOfASuspendedTask)
{
    EXPECT_EQ(runTask(afterDelay(20ms, 7)), 7);
}

TEST(RunTask, RethrowsTheTasksException)
{
    EXPECT_THROW(runTask(failsAfterDelay()), std::logic_error);
}

TEST(RunTask, ThrowsWhenTheLimitPasses)
{
    // The two-second timer outlives the 100 ms limit.
    EXPECT_THROW(runTask(afterDelay(2s, 1), 100ms), mirel::test::TaskTimeout);
}
