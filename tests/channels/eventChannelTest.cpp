#include "coroTest.h"

#include "eventChannel.h"

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;
using mirel::channels::ChannelError;
using mirel::channels::EventChannel;
using mirel::channels::EventSink;
using mirel::channels::EventStream;
using mirel::channels::EventSubscription;
using mirel::channels::Messenger;
using mirel::channels::StreamHandler;
using mirel::test::spin;
using mirel::test::waitUntil;

namespace {

// What one subscriber has received.
struct Received {
    // Events in arrival order; done counts end-of-stream signals, so a second end would show as 2.
    QVariantList events;
    QList<ChannelError> errors;
    int done = 0;

    void attach(EventSubscription *subscription)
    {
        QObject::connect(subscription, &EventSubscription::event, [this](const QVariant &v) { events.append(v); });
        QObject::connect(subscription, &EventSubscription::error, [this](const ChannelError &e) { errors.append(e); });
        QObject::connect(subscription, &EventSubscription::done, [this] { ++done; });
    }
};

class EventChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The listen callback stores the sink so tests can push events from the native side, and
        // returns refuseListen, which stays empty unless a test sets it, so listens succeed by
        // default.
        native.setStreamHandler(StreamHandler{
            [this](const QVariant &arguments, EventSink s) -> std::optional<ChannelError> {
                ++listens;
                listenArguments = arguments;
                sink = s;
                return refuseListen;
            },
            [this](const QVariant &) -> std::optional<ChannelError> {
                // Cancel always succeeds; only how often it is called is checked.
                ++cancels;
                return std::nullopt;
            }});
    }

    EventSubscription *subscribe(EventStream *stream, Received &into)
    {
        auto *subscription = stream->listen(&owner);
        into.attach(subscription);
        return subscription;
    }

    // Sends from the native side and lets the loop deliver it.
    void send(const QVariant &event)
    {
        // An ASSERT in a helper returns only from send, so a missing sink is recorded as a failure
        // while the test body goes on.
        ASSERT_TRUE(sink);
        sink->success(event);
        spin(10ms);
    }

    // Declared before the channels so it exists when they take its app() and native() ends.
    Messenger messenger;
    QObject owner;
    // Both ends share the name test.events and reach each other only through messenger.
    EventChannel app{QStringLiteral("test.events"), messenger.app()};
    EventChannel native{QStringLiteral("test.events"), messenger.native()};
    std::optional<EventSink> sink;
    std::optional<ChannelError> refuseListen;
    QVariant listenArguments;
    int listens = 0;
    int cancels = 0;
};

TEST_F(EventChannelTest, NativeSideIsAskedToListenOnceAndToCancelWhenTheLastSubscriptionEnds)
{
    Received a, b;
    EventStream *first = app.receiveBroadcastStream("args", &owner);
    EventStream *second = app.receiveBroadcastStream("args", &owner);
    EXPECT_NE(first, second);
    EXPECT_EQ(listens, 0) << "reading a stream must not listen";

    auto *subA = subscribe(first, a);
    auto *subB = subscribe(second, b);
    // Two subscriptions yet one listen, carrying the arguments given to receiveBroadcastStream.
    ASSERT_TRUE(waitUntil([&] { return listens == 1; }));
    EXPECT_EQ(listenArguments, QVariant("args"));

    subA->cancel();
    // Gives a cancel time to arrive before checking that none did.
    spin(20ms);
    EXPECT_EQ(cancels, 0) << "cancelled while a subscription was left";
    EXPECT_EQ(listens, 1);

    delete subB; // destroying the last subscription ends it too
    ASSERT_TRUE(waitUntil([&] { return cancels == 1; }));
    EXPECT_EQ(listens, 1);
}

TEST_F(EventChannelTest, EverySubscriptionReceivesEveryEventAndEndingOneLeavesTheOthers)
{
    Received a, b;
    auto *subA = subscribe(app.receiveBroadcastStream({}, &owner), a);
    subscribe(app.receiveBroadcastStream({}, &owner), b);
    ASSERT_TRUE(waitUntil([&] { return sink.has_value(); }));

    send("connecting");
    // A null QVariant is an event like any other and is delivered, not dropped.
    send(QVariant());
    send(3);
    subA->cancel();
    send("connected");

    EXPECT_EQ(a.events, (QVariantList{"connecting", QVariant(), 3}));
    EXPECT_EQ(b.events, (QVariantList{"connecting", QVariant(), 3, "connected"}));
    // The int must keep its type on the way through, not arrive as another numeric type.
    EXPECT_EQ(b.events.at(2).metaType(), QMetaType::fromType<int>());
    // b still listens, so the shared native sink stays active after a's cancel.
    EXPECT_TRUE(sink->isActive());
}

TEST_F(EventChannelTest, EventsArriveLaterOnTheLoopAndInOrder)
{
    Received a;
    subscribe(app.receiveBroadcastStream({}, &owner), a);
    ASSERT_TRUE(waitUntil([&] { return sink.has_value(); }));
    // Sent from the test's own stack; the check right after shows nothing has arrived yet.
    sink->success("one");
    sink->success("two");
    EXPECT_TRUE(a.events.isEmpty()) << "delivered inside the sender's stack";
    ASSERT_TRUE(waitUntil([&] { return a.events.size() == 2; }));
    EXPECT_EQ(a.events, (QVariantList{"one", "two"}));
}

TEST_F(EventChannelTest, ErrorsAndEndOfStreamReachSubscribers)
{
    Received a, b;
    auto *subA = subscribe(app.receiveBroadcastStream({}, &owner), a);
    auto *subB = subscribe(app.receiveBroadcastStream({}, &owner), b);
    ASSERT_TRUE(waitUntil([&] { return sink.has_value(); }));

    // The error does not end the stream; endOfStream does, and the success after it must reach no
    // one, which the extra spin gives time to show.
    sink->error("tunnel", "went away", QVariant(7));
    sink->endOfStream();
    sink->success("after the end");
    ASSERT_TRUE(waitUntil([&] { return a.done == 1 && b.done == 1; }));
    spin(10ms);

    for (const Received *r : {&a, &b}) {
        ASSERT_EQ(r->errors.size(), 1);
        EXPECT_EQ(r->errors.first(), ChannelError("tunnel", "went away", QVariant(7)));
        EXPECT_TRUE(r->events.isEmpty());
    }
    EXPECT_FALSE(subA->isActive());
    EXPECT_FALSE(subB->isActive());
    EXPECT_FALSE(sink->isActive());
}

TEST_F(EventChannelTest, SinkOfACancelledStreamGoesQuietEvenAfterANewListen)
{
    Received a;
    auto *subA = subscribe(app.receiveBroadcastStream({}, &owner), a);
    ASSERT_TRUE(waitUntil([&] { return listens == 1; }));
    // A copy of the first listen's sink, kept to be tried after the stream is cancelled and
    // listened to again.
    const EventSink old = *sink;
    subA->cancel();
    ASSERT_TRUE(waitUntil([&] { return cancels == 1; }));
    EXPECT_FALSE(old.isActive());

    Received b;
    subscribe(app.receiveBroadcastStream({}, &owner), b);
    ASSERT_TRUE(waitUntil([&] { return listens == 2; }));
    // The old copy must not feed the new listen, so b sees only fresh.
    old.success("stale");
    send("fresh");
    EXPECT_EQ(b.events, (QVariantList{"fresh"}));
    EXPECT_TRUE(a.events.isEmpty());
}

TEST_F(EventChannelTest, RefusedOrUnhandledListenReachesSubscribersAsAnError)
{
    struct Case {
        const char *what;
        bool removeHandler;
        QString code;
    };
    const Case cases[] = {
        {"refused", false, "busy"},
        {"no handler", true, ChannelError::kMissingPlugin},
    };
    for (const Case &c : cases) {
        // Set each round; in the no-handler case it is never read, and the error comes from the
        // channel itself.
        refuseListen = ChannelError("busy", "try later");
        if (c.removeHandler)
            native.setStreamHandler({});
        Received a;
        auto *sub = subscribe(app.receiveBroadcastStream({}, &owner), a);
        ASSERT_TRUE(waitUntil([&] { return !a.errors.isEmpty(); })) << c.what;
        EXPECT_EQ(a.errors.first().code(), c.code) << c.what;
        // Ends the subscription and lets its cancel settle before the next case.
        delete sub;
        spin(10ms);
    }
}

TEST_F(EventChannelTest, SubscriptionCancelledByAnotherDuringAnEventGetsNoMore)
{
    Received a, b;
    EventSubscription *subB = nullptr;
    auto *subA = subscribe(app.receiveBroadcastStream({}, &owner), a);
    // Connected after attach, so a records x before cancelling b; a was subscribed first, so b's
    // delivery of the same event comes after the cancel.
    QObject::connect(subA, &EventSubscription::event, [&] { subB->cancel(); });
    subB = subscribe(app.receiveBroadcastStream({}, &owner), b);
    ASSERT_TRUE(waitUntil([&] { return sink.has_value(); }));
    send("x");
    EXPECT_EQ(a.events, (QVariantList{"x"}));
    EXPECT_TRUE(b.events.isEmpty());
}

TEST_F(EventChannelTest, SubscriptionOutlivingItsStreamKeepsReceiving)
{
    Received a;
    EventStream *stream = app.receiveBroadcastStream({}, &owner);
    auto *sub = subscribe(stream, a);
    // Deleting the stream ends neither the subscription nor the native listen.
    delete stream;
    ASSERT_TRUE(waitUntil([&] { return sink.has_value(); }));
    send("still here");
    EXPECT_EQ(a.events, (QVariantList{"still here"}));
    EXPECT_TRUE(sub->isActive());
}

} // namespace
