#pragma once
// The application side's record of one event channel: its subscriptions, and
// whether the native side has been asked to send.

#include "channelError.h"
#include "messenger.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <memory>

namespace mirel::channels {

class EventSubscription;

class EventHub : public std::enable_shared_from_this<EventHub> {
public:
    EventHub(Endpoint *endpoint, QString channel) : endpoint_(endpoint), channel_(std::move(channel)) {}

    void add(EventSubscription *subscription, const QVariant &arguments);
    void remove(EventSubscription *subscription);
    // The messenger is going away: nothing more is sent.
    void detach() { endpoint_ = nullptr; }

private:
    void onMessage(const QVariant &message);
    void failAll(const ChannelError &error);
    QList<QPointer<EventSubscription>> activeSubscriptions() const;

    Endpoint *endpoint_;
    QString channel_;
    QVariant arguments_;
    QList<EventSubscription *> subscriptions_;
    quint64 listenGeneration_ = 0;
};

} // namespace mirel::channels
