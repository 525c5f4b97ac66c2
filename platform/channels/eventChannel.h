#pragma once
// A named event channel. The application side reads broadcast streams from
// it; the first subscription on a channel asks the native side to begin
// sending ("listen"), and ending the last one asks it to stop ("cancel").
// Every subscription receives every event that arrives while it is active.
// The native side sets a stream handler and sends through its sink.

#include "channelError.h"
#include "channelValues.h"
#include "messenger.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace mirel::channels {

class EventHub;

// One subscriber's view of a stream; ends when cancelled or destroyed.
class EventSubscription : public QObject {
    Q_OBJECT
public:
    ~EventSubscription() override;

    // Safe to call from a slot of this or another subscription.
    void cancel();
    bool isActive() const { return hub_ != nullptr; }

signals:
    void event(const QVariant &value);
    void error(const mirel::channels::ChannelError &error);
    // The native side ended the stream; the subscription is no longer active.
    void done();

private:
    friend class EventHub;
    friend class EventStream;
    explicit EventSubscription(QObject *parent) : QObject(parent) {}

    std::shared_ptr<EventHub> hub_;
};

// A broadcast stream over one event channel; any number of subscriptions.
class EventStream : public QObject {
    Q_OBJECT
public:
    const QString &channelName() const { return channel_; }

    // The subscription belongs to parent (or to the caller when none is given).
    EventSubscription *listen(QObject *parent = nullptr);

private:
    friend class EventChannel;
    EventStream(Endpoint *endpoint, QString channel, QVariant arguments, QObject *parent);

    QPointer<Messenger> messenger_;
    Endpoint *endpoint_;
    QString channel_;
    QVariant arguments_;
};

// The native side's way of sending events; does nothing once the stream it
// was given for has been cancelled.
class EventSink {
public:
    void success(const QVariant &event = {}) const;
    void error(const QString &code, const QString &message = {}, const QVariant &details = {}) const;
    void endOfStream() const;
    bool isActive() const;

    struct State;

private:
    friend class EventChannel;
    explicit EventSink(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

struct StreamHandler {
    // An error refuses the listen; the subscribers get it as a stream error.
    std::function<std::optional<ChannelError>(const QVariant &arguments, EventSink sink)> onListen;
    std::function<std::optional<ChannelError>(const QVariant &arguments)> onCancel;
};

class EventChannel {
public:
    explicit EventChannel(QString name, Endpoint &endpoint = Messenger::instance().app());

    const QString &name() const { return name_; }

    // A new stream each call; it belongs to parent (or to the caller).
    EventStream *receiveBroadcastStream(const QVariant &arguments = {}, QObject *parent = nullptr) const;

    // An empty onListen removes the handler.
    void setStreamHandler(StreamHandler handler) const;

private:
    QString name_;
    Endpoint *endpoint_;
};

} // namespace mirel::channels
