#include "coroTest.h"

#include "methodChannel.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using mirel::channels::ChannelError;
using mirel::channels::Messenger;
using mirel::channels::MethodCall;
using mirel::channels::MethodChannel;
using mirel::channels::MethodResult;
using mirel::channels::OrderedMap;
using mirel::test::runTask;

namespace {

class MethodChannelTest : public ::testing::Test {
protected:
    // Declared first so it exists before the two channels take its ends.
    Messenger messenger;
    MethodChannel caller{QStringLiteral("test.methods"), messenger.app()};
    MethodChannel native{QStringLiteral("test.methods"), messenger.native()};
};

TEST_F(MethodChannelTest, HandlerSeesTheMethodAndOrderedArguments)
{
    MethodCall seen;
    native.setMethodCallHandler([&](const MethodCall &call, MethodResult result) {
        seen = call;
        result.success();
    });
    // Keys out of sorted order, so any sorting on the way would fail the keys() check.
    const OrderedMap arguments{{"zeta", "1"}, {"alpha", "2"}, {"mid", 3}};
    runTask(caller.invokeMethod("start", QVariant::fromValue(arguments)));

    EXPECT_EQ(seen.method, "start");
    ASSERT_EQ(seen.arguments.metaType(), QMetaType::fromType<OrderedMap>());
    const auto got = seen.arguments.value<OrderedMap>();
    EXPECT_EQ(got.keys(), (QStringList{"zeta", "alpha", "mid"}));
    EXPECT_EQ(got.value("alpha"), QVariant("2"));
    EXPECT_EQ(got.value("mid"), QVariant(3));
}

TEST_F(MethodChannelTest, SuccessAnswersReachTheCaller)
{
    // A null QVariant and an empty QString are told apart by the metaType check below.
    const QVariant answers[] = {QVariant(QStringLiteral("connected")), QVariant(), QVariant(3), QVariant(QString())};
    for (const QVariant &answer : answers) {
        native.setMethodCallHandler([answer](const MethodCall &, MethodResult result) { result.success(answer); });
        const QVariant got = runTask(caller.invokeMethod("stage"));
        EXPECT_EQ(got.metaType(), answer.metaType()) << answer.toString().toStdString();
        EXPECT_EQ(got, answer);
    }
}

TEST_F(MethodChannelTest, ErrorAnswerIsThrownUnchanged)
{
    native.setMethodCallHandler([](const MethodCall &, MethodResult result) {
        // Code, message and details must come back untouched in the thrown ChannelError.
        result.error("service_failed", "the service did not start", QVariant(1066));
    });
    try {
        runTask(caller.invokeMethod("start"));
        FAIL() << "no error";
    } catch (const ChannelError &error) {
        EXPECT_EQ(error.code(), "service_failed");
        EXPECT_EQ(error.message(), "the service did not start");
        EXPECT_EQ(error.details(), QVariant(1066));
    }
}

TEST_F(MethodChannelTest, UnhandledCallsFailWithAChannelError)
{
    struct Case {
        const char *what;
        std::function<void()> setUp;
        QString code;
    };
    // notImplemented is reported with the same missing-plugin code as having no handler; only a
    // MethodResult dropped without an answer gives kNoAnswer.
    const Case cases[] = {
        {"no handler", [] {}, ChannelError::kMissingPlugin},
        {"handler removed",
         [&] {
             native.setMethodCallHandler([](const MethodCall &, MethodResult r) { r.success(); });
             native.setMethodCallHandler({});
         },
         ChannelError::kMissingPlugin},
        {"not implemented",
         [&] { native.setMethodCallHandler([](const MethodCall &, MethodResult r) { r.notImplemented(); }); },
         ChannelError::kMissingPlugin},
        {"dropped unanswered", [&] { native.setMethodCallHandler([](const MethodCall &, MethodResult) {}); },
         ChannelError::kNoAnswer},
        // A handler on the caller's own side does not answer it.
        {"handler on the wrong side",
         [&] { caller.setMethodCallHandler([](const MethodCall &, MethodResult r) { r.success(); }); },
         ChannelError::kMissingPlugin},
    };
    for (const Case &c : cases) {
        // Clears both sides first so a handler from an earlier case cannot answer this one.
        native.setMethodCallHandler({});
        caller.setMethodCallHandler({});
        c.setUp();
        try {
            runTask(caller.invokeMethod("stop"), 2s);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ChannelError &error) {
            EXPECT_EQ(error.code(), c.code) << c.what;
        }
    }
}

TEST_F(MethodChannelTest, CallAndAnswerAreDeliveredLaterOnTheLoop)
{
    bool handled = false;
    native.setMethodCallHandler([&](const MethodCall &, MethodResult result) {
        handled = true;
        result.success("done");
    });
    // Nothing has run yet: the call reaches the handler only on a later turn of the loop.
    auto task = caller.invokeMethod("stage");
    EXPECT_FALSE(handled) << "handler ran inside the caller's stack";
    EXPECT_FALSE(task.isReady());
    EXPECT_EQ(runTask(std::move(task)), QVariant("done"));
    EXPECT_TRUE(handled);
}

TEST_F(MethodChannelTest, AnswerGivenLaterByTheHandlerCompletesTheCall)
{
    std::optional<MethodResult> held;
    native.setMethodCallHandler([&](const MethodCall &, MethodResult result) { held = result; });
    auto task = caller.invokeMethod("stop");
    ASSERT_TRUE(mirel::test::waitUntil([&] { return held.has_value(); }));
    // Gives the loop time to show the call stays open while held keeps its MethodResult
    // unanswered.
    mirel::test::spin(20ms);
    EXPECT_FALSE(task.isReady());
    held->success("late");
    held->success("later still");  // only the first answer counts
    EXPECT_EQ(runTask(std::move(task)), QVariant("late"));
}

TEST_F(MethodChannelTest, HandlerSetAfterTheSendStillAnswersIt)
{
    auto task = caller.invokeMethod("stage");
    // Set before the loop runs, so it is already in place when the call arrives.
    native.setMethodCallHandler([](const MethodCall &, MethodResult result) { result.success("connected"); });
    EXPECT_EQ(runTask(std::move(task)), QVariant("connected"));
}

TEST_F(MethodChannelTest, ConcurrentCallsGetTheirOwnAnswers)
{
    std::vector<std::pair<QString, MethodResult>> pending;
    native.setMethodCallHandler([&](const MethodCall &call, MethodResult result) {
        // Keeps each call's argument with its result so the answers can be given out of order.
        pending.emplace_back(call.arguments.toString(), result);
    });
    auto first = caller.invokeMethod("start", "a");
    auto second = caller.invokeMethod("start", "b");
    ASSERT_TRUE(mirel::test::waitUntil([&] { return pending.size() == 2; }));
    // Answered in the reverse order of the calls.
    pending[1].second.success(pending[1].first + "!");
    pending[0].second.success(pending[0].first + "!");
    EXPECT_EQ(runTask(std::move(second)), QVariant("b!"));
    EXPECT_EQ(runTask(std::move(first)), QVariant("a!"));
}

TEST(OrderedMap, InsertKeepsOrderAndReplacesInPlace)
{
    OrderedMap map{{"b", 1}, {"a", 2}};
    map.insert("c", 3);
    // Replacing b keeps it first in keys() and changes only its value.
    map.insert("b", 4);
    EXPECT_EQ(map.keys(), (QStringList{"b", "a", "c"}));
    EXPECT_EQ(map.value("b"), QVariant(4));
    EXPECT_FALSE(map.contains("d"));
    // A missing key yields the given default.
    EXPECT_EQ(map.value("d", "none"), QVariant("none"));
}

} // namespace
