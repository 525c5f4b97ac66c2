// Turns run one at a time in the order they were taken, however their ends
// and wake-ups fall in the event loop.
#include "turnQueue.h"

#include "coroTest.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <coroutine>
#include <memory>
#include <vector>

using namespace mirel;
using mirel::channels::TurnQueue;
using namespace std::chrono_literals;

namespace {

// Holds a turn open until the test opens it.
struct Gate {
    bool isOpen = false;
    std::coroutine_handle<> held;

    // Awaited by value: the awaiter refers back to the gate.
    struct Awaiter {
        Gate &gate;
        bool await_ready() const noexcept { return gate.isOpen; }
        void await_suspend(std::coroutine_handle<> h) noexcept { gate.held = h; }
        void await_resume() const noexcept {}
    };
    Awaiter passed() { return {*this}; }
    void open()
    {
        isOpen = true;
        if (held)
            std::exchange(held, {}).resume();
    }
};

QCoro::Task<void> takeTurn(TurnQueue &queue, QStringList &log, QString name, Gate *gate = nullptr)
{
    TurnQueue::Turn turn(queue);
    co_await turn.wait();
    log << name;
    if (gate) {
        co_await gate->passed();
        log << name + " ends";
    }
}

} // namespace

TEST(TurnQueue, TurnsEndedInOnePassWakeEachWaiterOnceAndInOrder)
{
    TurnQueue queue;
    QStringList log;
    // Turns that end at once, before the event loop runs: their wake-ups
    // are still due when the next callers line up.
    std::vector<QCoro::Task<void>> ended;
    for (const char *name : {"a", "b", "a", "b", "a", "b"})
        ended.push_back(takeTurn(queue, log, name));
    Gate gate;
    auto c = takeTurn(queue, log, "c", &gate);
    auto d = takeTurn(queue, log, "d");
    auto e = takeTurn(queue, log, "e");
    EXPECT_EQ(log, (QStringList{"a", "b", "a", "b", "a", "b", "c"}));

    test::spin(30ms);
    EXPECT_EQ(log, (QStringList{"a", "b", "a", "b", "a", "b", "c"})) << "nobody runs while c holds its turn";
    ASSERT_TRUE(queue.pending());

    gate.open();
    test::runTask(std::move(e), 5s);
    EXPECT_EQ(log, (QStringList{"a", "b", "a", "b", "a", "b", "c", "c ends", "d", "e"}));
    EXPECT_FALSE(queue.pending());
}

TEST(TurnQueue, ALaterTurnEndingEarlyDoesNotLetAWaiterPastARunningTurn)
{
    TurnQueue queue;
    QStringList log;
    auto running = std::make_unique<TurnQueue::Turn>(queue);
    auto waiter = takeTurn(queue, log, "waiter");
    auto givenUp = std::make_unique<TurnQueue::Turn>(queue);

    givenUp.reset();
    test::spin(30ms);
    EXPECT_TRUE(log.isEmpty()) << "the first turn still runs";

    running.reset();
    test::runTask(std::move(waiter), 5s);
    EXPECT_EQ(log, QStringList{"waiter"});
    EXPECT_FALSE(queue.pending());
}
