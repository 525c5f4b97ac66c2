/*
 * Carries event streams between the two sides of an endpoint. On the application side, each
 * listen() joins the channel's shared EventHub. The first subscription installs a message handler
 * and sends listen, and the last one to leave clears the handler and sends cancel. A generation
 * counter makes answers to older listens harmless. Incoming envelopes go to every subscription
 * that is still active, and an invalid message ends them all with done(). On the native side,
 * setStreamHandler answers listen and cancel and gives onListen a sink whose shared State goes
 * quiet once the stream is cancelled or replaced.
 */
#include "eventChannel.h"

#include "channelLogging.h"
#include "eventHub.h"

namespace mirel::channels {

namespace {
const QString kListen = QStringLiteral("listen");
const QString kCancel = QStringLiteral("cancel");

// The error a listen or cancel answer carries, if any.
std::optional<ChannelError> answerError(const std::optional<QVariant> &answer, const QString &method,
                                        const QString &channel)
{
    // Receiving no answer at all means the other side had no handler for the channel or dropped
    // the message.
    if (!answer)
        return ChannelError(ChannelError::kMissingPlugin,
                            QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel));
    if (answer->metaType() != QMetaType::fromType<Envelope>())
        return ChannelError(QStringLiteral("bad_envelope"),
                            QStringLiteral("Method %1 on channel %2 gave an answer that is no envelope").arg(method, channel));
    const Envelope envelope = answer->value<Envelope>();
    if (!envelope.ok)
        return envelope.error;
    return std::nullopt;
}
} // namespace

// ---- application side -------------------------------------------------------

EventSubscription::~EventSubscription()
{
    cancel();
}

void EventSubscription::cancel()
{
    // Moving hub_ out first makes isActive() false before remove() runs, so a second cancel, such
    // as the one in the destructor, does nothing.
    if (auto hub = std::move(hub_))
        hub->remove(this);
}

EventStream::EventStream(Endpoint *endpoint, QString channel, QVariant arguments, QObject *parent)
    : QObject(parent), messenger_(&endpoint->messenger()), endpoint_(endpoint), channel_(std::move(channel)),
      arguments_(std::move(arguments))
{
}

EventSubscription *EventStream::listen(QObject *parent)
{
    auto *subscription = new EventSubscription(parent);
    if (!messenger_)
        return subscription; // nothing left to listen to: never active
    // All streams on the same endpoint and channel share one hub, whatever arguments each stream
    // was created with.
    subscription->hub_ = endpoint_->eventHub(channel_);
    subscription->hub_->add(subscription, arguments_);
    return subscription;
}

void EventHub::add(EventSubscription *subscription, const QVariant &arguments)
{
    subscriptions_.append(subscription);
    // Only the first subscription starts the native stream, and its arguments stay in effect for
    // later ones. A detached hub records the subscription but sends nothing.
    if (subscriptions_.size() > 1 || !endpoint_)
        return;

    arguments_ = arguments;
    // Each listen gets a new generation, and remove() and end of stream raise it too, so the
    // answer to an older listen is ignored.
    const quint64 generation = ++listenGeneration_;
    // The callbacks hold only a weak pointer, so they do not keep the hub alive.
    std::weak_ptr<EventHub> weak = weak_from_this();
    endpoint_->setMessageHandler(channel_, [weak](const QVariant &message, Reply reply) {
        if (auto hub = weak.lock())
            hub->onMessage(message);
        // Every incoming message is acknowledged with an empty answer, even after the hub is gone.
        reply(QVariant());
    });
    endpoint_->send(channel_, QVariant::fromValue(MethodCall{kListen, arguments}),
                    [weak, generation](std::optional<QVariant> answer) {
                        auto hub = weak.lock();
                        if (!hub || hub->listenGeneration_ != generation || hub->subscriptions_.isEmpty())
                            return;
                        // A refused or unhandled listen reaches each active subscriber as an error
                        // signal, but the subscribers stay registered.
                        if (auto error = answerError(answer, kListen, hub->channel_))
                            hub->failAll(*error);
                    });
}

void EventHub::remove(EventSubscription *subscription)
{
    // Nothing is sent unless this call removed the last subscription. A subscription that is not
    // in the list is ignored.
    if (!subscriptions_.removeOne(subscription) || !subscriptions_.isEmpty() || !endpoint_)
        return;

    ++listenGeneration_;
    // Clearing the handler before sending cancel stops later events on this channel from reaching
    // the hub.
    endpoint_->setMessageHandler(channel_, {});
    // The channel name is copied because the answer callback holds no reference to the hub.
    const QString channel = channel_;
    endpoint_->send(channel_, QVariant::fromValue(MethodCall{kCancel, arguments_}),
                    [channel](std::optional<QVariant> answer) {
                        if (auto error = answerError(answer, kCancel, channel))
                            qCWarning(lcChannels).noquote()
                                << "cancelling the stream on" << channel << "failed:" << error->what();
                    });
}

QList<QPointer<EventSubscription>> EventHub::activeSubscriptions() const
{
    // QPointer copies let callers skip subscriptions deleted by a slot that ran earlier in the
    // same loop.
    QList<QPointer<EventSubscription>> out;
    for (auto *subscription : subscriptions_)
        out.append(subscription);
    return out;
}

void EventHub::failAll(const ChannelError &error)
{
    for (const auto &subscription : activeSubscriptions()) {
        if (subscription && subscription->isActive())
            emit subscription->error(error);
    }
}

void EventHub::onMessage(const QVariant &message)
{
    // The targets are taken before any signal is emitted, so a subscription added by a slot during
    // this event does not receive it.
    const auto targets = activeSubscriptions();
    if (!message.isValid()) {
        // End of stream: every subscription ends; the native side needs no cancel.
        ++listenGeneration_;
        subscriptions_.clear();
        if (endpoint_)
            endpoint_->setMessageHandler(channel_, {});
        auto self = shared_from_this();
        for (const auto &subscription : targets) {
            // hub_ is reset before done() is emitted, so the subscription reports itself inactive
            // inside its slot, and a cancel() there sends nothing.
            if (subscription && subscription->hub_ == self) {
                subscription->hub_.reset();
                emit subscription->done();
            }
        }
        return;
    }
    if (message.metaType() != QMetaType::fromType<Envelope>()) {
        qCWarning(lcChannels).noquote() << "dropped an event on" << channel_ << "that is no envelope";
        return;
    }
    const Envelope envelope = message.value<Envelope>();
    for (const auto &subscription : targets) {
        // A subscription cancelled by an earlier receiver of this event gets no more.
        if (!subscription || !subscription->isActive())
            continue;
        if (envelope.ok)
            emit subscription->event(envelope.value);
        else
            emit subscription->error(envelope.error);
    }
}

EventChannel::EventChannel(QString name, Endpoint &endpoint) : name_(std::move(name)), endpoint_(&endpoint) {}

EventStream *EventChannel::receiveBroadcastStream(const QVariant &arguments, QObject *parent) const
{
    return new EventStream(endpoint_, name_, arguments, parent);
}

// ---- native side ------------------------------------------------------------

struct EventSink::State {
    // This becomes null once the messenger is destroyed, which silences the sink.
    QPointer<Messenger> messenger;
    Endpoint *endpoint = nullptr;
    QString channel;
    // Cleared by cancel, by a replacing listen, by a refused listen or by endOfStream, and never
    // set back to true on the same State.
    bool active = true;

    void send(const QVariant &message)
    {
        if (active && messenger)
            endpoint->send(channel, message);
    }
};

void EventSink::success(const QVariant &event) const
{
    state_->send(QVariant::fromValue(Envelope::success(event)));
}

void EventSink::error(const QString &code, const QString &message, const QVariant &details) const
{
    state_->send(QVariant::fromValue(Envelope::failure(ChannelError(code, message, details))));
}

void EventSink::endOfStream() const
{
    // The invalid QVariant is the end marker that the application side's onMessage recognises. It
    // is sent before active is cleared so that it still goes out.
    state_->send(QVariant());
    state_->active = false;
}

bool EventSink::isActive() const
{
    return state_->active && state_->messenger;
}

void EventChannel::setStreamHandler(StreamHandler handler) const
{
    if (!handler.onListen) {
        endpoint_->setMessageHandler(name_, {});
        return;
    }
    struct NativeStream {
        StreamHandler handler;
        std::shared_ptr<EventSink::State> sink;

        std::optional<ChannelError> cancel(const QVariant &arguments)
        {
            sink->active = false;
            sink.reset();
            // The sink pointer is dropped so that a later cancel finds no active stream.
            return handler.onCancel ? handler.onCancel(arguments) : std::nullopt;
        }
    };
    auto stream = std::make_shared<NativeStream>();
    stream->handler = std::move(handler);
    Endpoint *endpoint = endpoint_;
    const QString channel = name_;

    endpoint_->setMessageHandler(name_, [stream, endpoint, channel](const QVariant &message, Reply reply) {
        // A message that is not a MethodCall is answered with nothing, which the caller reports as
        // missing_plugin.
        if (message.metaType() != QMetaType::fromType<MethodCall>()) {
            reply(std::nullopt);
            return;
        }
        const MethodCall call = message.value<MethodCall>();
        std::optional<ChannelError> error;
        if (call.method == kListen) {
            // A listen while one runs replaces it: the old sink goes quiet first.
            if (stream->sink && stream->sink->active)
                stream->cancel(QVariant());
            auto sink = std::make_shared<EventSink::State>();
            sink->messenger = &endpoint->messenger();
            sink->endpoint = endpoint;
            sink->channel = channel;
            stream->sink = sink;
            error = stream->handler.onListen(call.arguments, EventSink(sink));
            // After a refused listen no sink is active, so the sink given to onListen stays
            // silent, and the error still goes back to the listener.
            if (error && stream->sink == sink) {
                sink->active = false;
                stream->sink.reset();
            }
        } else if (call.method == kCancel) {
            // A cancel with nothing running gets an error answer, which the application side logs
            // as a warning.
            if (!stream->sink || !stream->sink->active)
                error = ChannelError(QStringLiteral("error"), QStringLiteral("No active stream to cancel"));
            else
                error = stream->cancel(call.arguments);
        } else {
            // An unknown method is answered with nothing, the same as an unhandled call.
            reply(std::nullopt);
            return;
        }
        // Both listen and cancel are answered with an envelope: either an empty success or the
        // error.
        reply(QVariant::fromValue(error ? Envelope::failure(*error) : Envelope::success(QVariant())));
    });
}

} // namespace mirel::channels
