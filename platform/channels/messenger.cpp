/*
 * Delivers messages between the two endpoints of a messenger as queued calls on the messenger
 * object. send() looks up the peer's handler only when the queued call runs. It wraps the reply in
 * a shared ReplyState, so the first answer wins and a reply that is dropped still answers with
 * nothing. Each endpoint also owns the event hubs of its channels, and the messenger detaches them
 * when it is destroyed.
 */
#include "messenger.h"

#include "channelLogging.h"
#include "eventHub.h"

#include <QMetaObject>

namespace mirel::channels {

namespace {
// Shared by every copy of one reply: the first answer counts, and a reply that
// is dropped unanswered tells the sender that nobody handled the message.
struct ReplyState {
    QPointer<Messenger> messenger;
    Reply deliver;
    bool answered = false;

    void answer(std::optional<QVariant> value)
    {
        if (answered) {
            qCWarning(lcChannels, "a message was answered twice; the later answer is dropped");
            return;
        }
        answered = true;
        // The message counts as answered even when nothing can be delivered, so the destructor
        // does not try again.
        if (!deliver || !messenger)
            return;
        // Queued, so the sender's callback runs on a later turn of the loop and not inside the
        // handler that answered.
        QMetaObject::invokeMethod(
            messenger.data(),
            [deliver = std::move(deliver), value = std::move(value)]() { deliver(value); },
            Qt::QueuedConnection);
    }

    ~ReplyState()
    {
        if (!answered)
            answer(std::nullopt);
    }
};
} // namespace

Endpoint &Endpoint::peer() const
{
    // An endpoint's peer is the other endpoint of the same messenger.
    return this == &messenger_->app() ? messenger_->native() : messenger_->app();
}

void Endpoint::send(const QString &channel, const QVariant &message, Reply reply)
{
    QPointer<Messenger> messenger(messenger_);
    Endpoint *target = &peer();
    QMetaObject::invokeMethod(
        messenger_,
        [messenger, target, channel, message, reply = std::move(reply)]() mutable {
            // If the messenger is destroyed before delivery, the message is dropped and the reply
            // is never called.
            if (!messenger)
                return;
            auto state = std::make_shared<ReplyState>();
            state->messenger = messenger;
            state->deliver = std::move(reply);
            // Looked up on delivery: a handler set after the send still answers it.
            std::shared_ptr<MessageHandler> handler = target->handlers_.value(channel);
            if (!handler) {
                state->answer(std::nullopt);
                return;
            }
            (*handler)(message, [state](std::optional<QVariant> value) { state->answer(std::move(value)); });
        },
        Qt::QueuedConnection);
}

void Endpoint::setMessageHandler(const QString &channel, MessageHandler handler)
{
    if (handler)
        handlers_.insert(channel, std::make_shared<MessageHandler>(std::move(handler)));
    else
        handlers_.remove(channel);
}

bool Endpoint::hasMessageHandler(const QString &channel) const
{
    return handlers_.contains(channel);
}

std::shared_ptr<EventHub> Endpoint::eventHub(const QString &channel)
{
    // operator[] inserts an empty slot on first use, which is then filled with a new hub; later
    // calls return that same hub.
    auto &hub = hubs_[channel];
    if (!hub)
        hub = std::make_shared<EventHub>(this, channel);
    return hub;
}

Messenger::Messenger(QObject *parent) : QObject(parent), app_(this), native_(this) {}

Messenger::~Messenger()
{
    for (const auto &hub : app_.hubs_)
        hub->detach();
    for (const auto &hub : native_.hubs_)
        hub->detach();
}

Messenger &Messenger::instance()
{
    // Lives as long as the process, like the toolkit's own messenger.
    static Messenger *messenger = new Messenger;
    return *messenger;
}

} // namespace mirel::channels
