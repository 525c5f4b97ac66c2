/*
 * Runs method calls over an endpoint. invokeMethod sends a MethodCall and returns a QCoro task
 * that resumes when the reply arrives. The task throws a ChannelError when no handler answered,
 * when the answer is not an envelope, or when the envelope holds an error. setMethodCallHandler
 * unwraps incoming calls and gives the handler a MethodResult. Its shared State lets only the
 * first answer through, and when the last copy goes without an answer it sends no_answer.
 */
#include "methodChannel.h"

#include "channelLogging.h"

#include <coroutine>

namespace mirel::channels {

struct MethodResult::State {
    Reply reply;
    QString channel;
    QString method;
    bool answered = false;

    void send(std::optional<QVariant> value)
    {
        if (answered) {
            qCWarning(lcChannels).noquote() << "method" << method << "on" << channel
                                            << "was answered twice; the later answer is dropped";
            return;
        }
        answered = true;
        reply(std::move(value));
    }

    ~State()
    {
        // A call that was never answered ends as a no_answer error rather than missing_plugin, so
        // the caller can tell the two cases apart.
        if (!answered)
            send(QVariant::fromValue(Envelope::failure(ChannelError(
                ChannelError::kNoAnswer,
                QStringLiteral("Method %1 on channel %2 was not answered").arg(method, channel)))));
    }
};

void MethodResult::success(const QVariant &value) const
{
    state_->send(QVariant::fromValue(Envelope::success(value)));
}

void MethodResult::error(const QString &code, const QString &message, const QVariant &details) const
{
    error(ChannelError(code, message, details));
}

void MethodResult::error(const ChannelError &error) const
{
    state_->send(QVariant::fromValue(Envelope::failure(error)));
}

void MethodResult::notImplemented() const
{
    // Answers with nothing, which the caller reports as missing_plugin, the same as having no
    // handler.
    state_->send(std::nullopt);
}

bool MethodResult::answered() const
{
    return state_->answered;
}

namespace {

struct PendingReply {
    bool done = false;
    std::optional<QVariant> value;
    std::coroutine_handle<> waiter;
};

class ReplyAwaiter {
public:
    explicit ReplyAwaiter(std::shared_ptr<PendingReply> pending) : pending_(std::move(pending)) {}
    // If the reply arrived before the co_await, the coroutine continues without suspending.
    bool await_ready() const noexcept { return pending_->done; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { pending_->waiter = waiter; }
    std::optional<QVariant> await_resume() { return std::move(pending_->value); }

private:
    std::shared_ptr<PendingReply> pending_;
};

QCoro::Task<QVariant> awaitAnswer(std::shared_ptr<PendingReply> pending, QString channel, QString method)
{
    std::optional<QVariant> answer = co_await ReplyAwaiter(pending);
    if (!answer)
        throw ChannelError(ChannelError::kMissingPlugin,
                           QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel));
    if (answer->metaType() != QMetaType::fromType<Envelope>())
        throw ChannelError(QStringLiteral("bad_envelope"),
                           QStringLiteral("Method %1 on channel %2 gave an answer that is no envelope").arg(method, channel));
    Envelope envelope = answer->value<Envelope>();
    if (!envelope.ok)
        throw envelope.error;
    co_return envelope.value;
}

} // namespace

QCoro::Task<QVariant> MethodChannel::invokeMethod(const QString &method, const QVariant &arguments) const
{
    // Not a coroutine itself: everything the answer needs is copied before
    // the first suspension, so a channel object may go away meanwhile.
    auto pending = std::make_shared<PendingReply>();
    endpoint_->send(name_, QVariant::fromValue(MethodCall{method, arguments}),
                    [pending](std::optional<QVariant> value) {
                        // done and value are set before the resume, so await_resume finds the
                        // answer. exchange clears waiter, so a waiter is resumed at most once, and
                        // nothing is resumed if the coroutine has not suspended yet.
                        pending->done = true;
                        pending->value = std::move(value);
                        if (auto waiter = std::exchange(pending->waiter, {}))
                            waiter.resume();
                    });
    return awaitAnswer(pending, name_, method);
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const
{
    if (!handler) {
        endpoint_->setMessageHandler(name_, {});
        return;
    }
    endpoint_->setMessageHandler(
        name_, [channel = name_, handler = std::move(handler)](const QVariant &message, Reply reply) {
            // A message that is not a MethodCall gets no answer, which the caller reports as
            // missing_plugin.
            if (message.metaType() != QMetaType::fromType<MethodCall>()) {
                reply(std::nullopt);
                return;
            }
            MethodCall call = message.value<MethodCall>();
            // A new State is made for each call and owns its reply. The handler may keep copies of
            // the MethodResult and answer later.
            auto state = std::make_shared<MethodResult::State>();
            state->reply = std::move(reply);
            state->channel = channel;
            state->method = call.method;
            handler(call, MethodResult(std::move(state)));
        });
}

MethodChannel::MethodChannel(QString name, Endpoint &endpoint) : name_(std::move(name)), endpoint_(&endpoint) {}

} // namespace mirel::channels
