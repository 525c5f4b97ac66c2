/*
 * Tests WireGuardPluginMethodChannel against a native side set up on a test-owned Messenger. The
 * fixture puts a method handler and a stream handler on the messenger's native end, while the
 * plugin talks through the app end. The method handler records each call and answers with answer,
 * or with failWith when that is set. The stream handler counts listens and cancels and keeps the
 * sink, so send() can push events. The tests cover argument order, error pass-through and a
 * missing native handler. They also check that all stage subscriptions share one native listen,
 * and how the process-wide singleton registers.
 */
#include "coroTest.h"

#include "channelValues.h"
#include "wg_win_plugin.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using mirel::VpnStage;
using mirel::VpnStageSubscription;
using mirel::WireGuardPluginMethodChannel;
using mirel::channels::ChannelError;
using mirel::channels::EventChannel;
using mirel::channels::EventSink;
using mirel::channels::Messenger;
using mirel::channels::MethodCall;
using mirel::channels::MethodChannel;
using mirel::channels::MethodResult;
using mirel::channels::OrderedMap;
using mirel::channels::StreamHandler;
using mirel::test::runTask;
using mirel::test::spin;
using mirel::test::waitUntil;

namespace {

// A stand-in native half on a messenger of the test's own: records every call
// and answers with what the test sets.
class BridgeTest : public ::testing::Test {
protected:
    // Both handlers sit on the native end, which is the side the plugin's calls and listens arrive
    // at.
    void SetUp() override
    {
        methods.setMethodCallHandler([this](const MethodCall &call, MethodResult result) {
            // A call is recorded before it is answered, so calls also counts calls that end in an
            // error.
            calls.append(call);
            // failWith wins over answer; only ErrorsReachCallersUnchanged sets it.
            if (failWith)
                result.error(*failWith);
            else
                result.success(answer);
        });
        events.setStreamHandler(StreamHandler{
            [this](const QVariant &, EventSink s) -> std::optional<ChannelError> {
                ++listens;
                // A later listen would replace the kept sink; the tests expect only one listen to
                // reach here.
                sink = s;
                return std::nullopt;
            },
            [this](const QVariant &) -> std::optional<ChannelError> {
                ++cancels;
                return std::nullopt;
            }});
    }

    void send(const QVariant &event)
    {
        // A fatal assertion inside a helper only returns from send(), so the test goes on even
        // when this fails.
        ASSERT_TRUE(sink && sink->isActive());
        sink->success(event);
        // Lets 10 ms of event processing run, so the event reaches subscribers before the test
        // checks them.
        spin(10ms);
    }

    Messenger messenger;
    MethodChannel methods{"wg_win_plugin", messenger.native()};
    EventChannel events{"wg_win_plugin.status", messenger.native()};
    // Members are built in declaration order, so the messenger and the native-side channels exist
    // before the plugin and outlive it.
    WireGuardPluginMethodChannel plugin{messenger.app()};

    QList<MethodCall> calls;
    // Left invalid unless a test sets it, which the stage query reads as disconnected.
    QVariant answer;
    std::optional<ChannelError> failWith;
    std::optional<EventSink> sink;
    int listens = 0;
    int cancels = 0;
};

// Arguments must arrive as an OrderedMap, which keeps insertion order, so key order can be
// compared. Any other type fails the check with the method name, and value() then gives an empty
// map.
OrderedMap argumentsOf(const MethodCall &call)
{
    EXPECT_EQ(call.arguments.metaType(), QMetaType::fromType<OrderedMap>()) << call.method.toStdString();
    return call.arguments.value<OrderedMap>();
}

TEST_F(BridgeTest, InitializeSendsTheNameUnderBothKeysInOrder)
{
    // initialize's answer is dropped; the call only has to succeed.
    answer = "ignored";
    runTask(plugin.initialize("Mirel"));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].method, "initialize");
    const OrderedMap args = argumentsOf(calls[0]);
    EXPECT_EQ(args.keys(), (QStringList{"localizedDescription", "win32ServiceName"}));
    EXPECT_EQ(args.value("localizedDescription"), QVariant("Mirel"));
    EXPECT_EQ(args.value("win32ServiceName"), QVariant("Mirel"));
}

TEST_F(BridgeTest, StartSendsItsThreeArgumentsInOrder)
{
    const QString config = "[Interface]\nPrivateKey = x\n";
    runTask(plugin.startVpn("10.1.2.3:51820", config, "wg_win_plugin"));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].method, "start");
    const OrderedMap args = argumentsOf(calls[0]);
    EXPECT_EQ(args.keys(), (QStringList{"serverAddress", "wgQuickConfig", "providerBundleIdentifier"}));
    EXPECT_EQ(args.value("serverAddress"), QVariant("10.1.2.3:51820"));
    EXPECT_EQ(args.value("wgQuickConfig"), QVariant(config));
    EXPECT_EQ(args.value("providerBundleIdentifier"), QVariant("wg_win_plugin"));
}

TEST_F(BridgeTest, StopAndStageTakeNoArguments)
{
    runTask(plugin.stopVpn());
    runTask(plugin.stage());
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].method, "stop");
    EXPECT_EQ(calls[1].method, "stage");
    // An invalid QVariant means no arguments were sent at all, not an empty map.
    EXPECT_FALSE(calls[0].arguments.isValid());
    EXPECT_FALSE(calls[1].arguments.isValid());
}

// stage() reads its answer with the query mapping. So denied stays denied, while unknown text and
// numbers read as disconnected.
TEST_F(BridgeTest, StageAnswerIsMappedByTheQueryMapping)
{
    struct Row {
        QVariant answer;
        VpnStage expected;
    };
    const Row rows[] = {
        {QVariant(), VpnStage::disconnected},  {QVariant("prepare"), VpnStage::preparing},
        {QVariant("denied"), VpnStage::denied}, {QVariant("Connected"), VpnStage::disconnected},
        {QVariant(0), VpnStage::disconnected}, {QVariant("connected"), VpnStage::connected},
    };
    for (const Row &row : rows) {
        answer = row.answer;
        EXPECT_EQ(runTask(plugin.stage()), row.expected) << row.answer.toString().toStdString();
    }
}

TEST_F(BridgeTest, ErrorsReachCallersUnchanged)
{
    // The error is compared whole against this one, details included.
    const ChannelError sent("start_failed", "service MIREL$Mirel did not start", QVariant(1066));
    failWith = sent;
    auto expectSent = [&](auto task, const char *what) {
        try {
            runTask(std::move(task));
            // Reaching this line means the task returned without throwing.
            ADD_FAILURE() << what << ": no error";
        } catch (const ChannelError &error) {
            EXPECT_EQ(error, sent) << what;
        }
    };
    expectSent(plugin.initialize("Mirel"), "initialize");
    expectSent(plugin.startVpn("a:1", "c", "wg_win_plugin"), "start");
    expectSent(plugin.stopVpn(), "stop");
    expectSent(plugin.stage(), "stage");
}

TEST_F(BridgeTest, NoNativeHalfFailsEveryOperationWithAChannelError)
{
    // With the handler cleared, nothing on the native side answers. Each operation must then throw
    // ChannelError::kMissingPlugin.
    methods.setMethodCallHandler({});
    for (int i = 0; i < 4; ++i) {
        try {
            switch (i) {
            case 0: runTask(plugin.initialize("Mirel")); break;
            case 1: runTask(plugin.startVpn("a:1", "c", "wg_win_plugin")); break;
            case 2: runTask(plugin.stopVpn()); break;
            case 3: runTask(plugin.stage()); break;
            }
            ADD_FAILURE() << "operation " << i << " succeeded";
        } catch (const ChannelError &error) {
            EXPECT_EQ(error.code(), ChannelError::kMissingPlugin) << i;
        }
    }
}

// Collects, in arrival order, the stages and errors one subscription emits.
struct Stages {
    QList<VpnStage> stages;
    QList<ChannelError> errors;

    void attach(VpnStageSubscription *subscription)
    {
        // No context object is given, so each connection lasts as long as the subscription does.
        QObject::connect(subscription, &VpnStageSubscription::stage, [this](VpnStage s) { stages.append(s); });
        QObject::connect(subscription, &VpnStageSubscription::error,
                         [this](const ChannelError &e) { errors.append(e); });
    }
};

TEST_F(BridgeTest, StreamEventsAreMappedAndErrorsPassUnmapped)
{
    auto stream = plugin.vpnStageSnapshot();
    Stages got;
    got.attach(stream->listen(stream.get()));
    // Waits until the native stream handler has seen the listen and stored the sink; send() needs
    // it.
    ASSERT_TRUE(waitUntil([&] { return sink.has_value(); }));

    send("connecting");
    send("connected");
    send("denied");
    send("wait_connection");
    // A number and an invalid QVariant both read as noConnection under the stream mapping.
    send(3);
    send(QVariant());
    // A stream error reaches subscribers through the error signal as it was sent, and adds no
    // stage.
    sink->error("tunnel", "gone", "details");
    spin(10ms);

    EXPECT_EQ(got.stages, (QList<VpnStage>{VpnStage::connecting, VpnStage::connected, VpnStage::disconnected,
                                           VpnStage::waitingConnection, VpnStage::noConnection,
                                           VpnStage::noConnection}));
    ASSERT_EQ(got.errors.size(), 1);
    EXPECT_EQ(got.errors[0], ChannelError("tunnel", "gone", "details"));
}

TEST_F(BridgeTest, SubscriptionsShareTheChannelAndTheNativeHalfStopsOnlyWithTheLast)
{
    auto first = plugin.vpnStageSnapshot();
    auto second = plugin.vpnStageSnapshot();
    // Each snapshot is its own object, yet both share one listen on the native stream.
    EXPECT_NE(first.get(), second.get());

    // The home screen being replaced: the new one subscribes before the old one ends.
    Stages oldScreen, newScreen;
    auto *oldSub = first->listen();
    oldScreen.attach(oldSub);
    // Only the first subscription makes the native side listen.
    ASSERT_TRUE(waitUntil([&] { return listens == 1; }));
    send("connecting");
    // This subscription starts after "connecting" was sent, so its first stage is "connected".
    auto *newSub = second->listen(second.get());
    newScreen.attach(newSub);
    send("connected");
    // Deleting the old subscription sends no cancel to the native side while another subscription
    // is still active.
    delete oldSub;
    send("disconnecting");
    send("disconnected");

    EXPECT_EQ(oldScreen.stages, (QList<VpnStage>{VpnStage::connecting, VpnStage::connected}));
    EXPECT_EQ(newScreen.stages, (QList<VpnStage>{VpnStage::connected, VpnStage::disconnecting,
                                                 VpnStage::disconnected}));
    EXPECT_EQ(listens, 1);
    EXPECT_EQ(cancels, 0);

    // Cancelling the last subscription makes it inactive at once, but the native cancel arrives
    // later, so the test waits for it.
    newSub->cancel();
    EXPECT_FALSE(newSub->isActive());
    ASSERT_TRUE(waitUntil([&] { return cancels == 1; }));
    EXPECT_FALSE(sink->isActive());
}

TEST(WireGuardPlugin, RegisterWithKeepsOneInstance)
{
    // A second registerWith must keep the first instance. That instance talks through the app end
    // of the process-wide messenger.
    mirel::WireGuardPlugin::registerWith();
    auto *first = mirel::WireGuardPlugin::instance();
    ASSERT_NE(first, nullptr);
    mirel::WireGuardPlugin::registerWith();
    EXPECT_EQ(mirel::WireGuardPlugin::instance(), first);
    EXPECT_EQ(&first->methodChannel().endpoint(), &Messenger::instance().app());
    EXPECT_EQ(first->methodChannel().name(), "wg_win_plugin");
    EXPECT_EQ(first->eventChannel().name(), "wg_win_plugin.status");
}

TEST(WireGuardPlugin, RegisteredInstanceTalksToTheProcessMessengersNativeSide)
{
    mirel::WireGuardPlugin::registerWith();
    MethodChannel native("wg_win_plugin", Messenger::instance().native());
    // Answers "connected" to stage and nothing to any other method, on the native end of the
    // process-wide messenger.
    native.setMethodCallHandler([](const MethodCall &call, MethodResult result) {
        result.success(call.method == "stage" ? QVariant("connected") : QVariant());
    });
    EXPECT_EQ(runTask(mirel::WireGuardPlugin::instance()->stage()), VpnStage::connected);
    // Clears the handler so the process-wide messenger is left as other tests expect to find it.
    native.setMethodCallHandler({});
}

} // namespace
