#pragma once
// An in-process messenger with two sides: the application and the native
// plugins. A message sent from one side reaches the handler that the other
// side set for the channel's name; both the message and its reply are
// delivered later on the event loop, never inside the sender's stack.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace mirel::channels {

class EventHub;
class Messenger;

// Called once with the answer, or with nothing when no handler took the message
// (or the handler dropped it unanswered).
using Reply = std::function<void(std::optional<QVariant>)>;
using MessageHandler = std::function<void(const QVariant &message, Reply reply)>;

class Endpoint {
public:
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    void send(const QString &channel, const QVariant &message, Reply reply = {});
    // An empty handler removes the channel's handler.
    void setMessageHandler(const QString &channel, MessageHandler handler);
    bool hasMessageHandler(const QString &channel) const;

    Messenger &messenger() const { return *messenger_; }
    Endpoint &peer() const;

private:
    friend class Messenger;
    friend class EventChannel;
    friend class EventStream;
    explicit Endpoint(Messenger *messenger) : messenger_(messenger) {}

    std::shared_ptr<EventHub> eventHub(const QString &channel);

    Messenger *messenger_;
    QHash<QString, std::shared_ptr<MessageHandler>> handlers_;
    QHash<QString, std::shared_ptr<EventHub>> hubs_;
};

class Messenger : public QObject {
    Q_OBJECT
public:
    explicit Messenger(QObject *parent = nullptr);
    ~Messenger() override;

    // The process's messenger, which the plugins and the application share.
    static Messenger &instance();

    Endpoint &app() { return app_; }
    Endpoint &native() { return native_; }

private:
    Endpoint app_;
    Endpoint native_;
};

} // namespace mirel::channels
