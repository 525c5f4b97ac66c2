#pragma once
// A named method channel: the application side invokes methods (a name and
// arguments) and awaits the answer; the native side sets the handler that
// answers them.

#include "channelError.h"
#include "channelValues.h"
#include "messenger.h"

#include <QCoroTask>

#include <functional>
#include <memory>

namespace mirel::channels {

// The answer to one call. Copies share it; the first answer counts, and a call
// whose every copy is dropped unanswered fails with ChannelError::kNoAnswer.
class MethodResult {
public:
    void success(const QVariant &value = {}) const;
    void error(const QString &code, const QString &message = {}, const QVariant &details = {}) const;
    void error(const ChannelError &error) const;
    // The caller then fails as if no handler existed.
    void notImplemented() const;
    bool answered() const;

private:
    friend class MethodChannel;
    struct State;
    explicit MethodResult(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

using MethodCallHandler = std::function<void(const MethodCall &call, MethodResult result)>;

class MethodChannel {
public:
    explicit MethodChannel(QString name, Endpoint &endpoint = Messenger::instance().app());

    const QString &name() const { return name_; }
    Endpoint &endpoint() const { return *endpoint_; }

    // Gives the success value of the answer; throws ChannelError on an error
    // answer, or when nobody handles the channel or the method.
    QCoro::Task<QVariant> invokeMethod(const QString &method, const QVariant &arguments = {}) const;

    // An empty handler removes it.
    void setMethodCallHandler(MethodCallHandler handler) const;

private:
    QString name_;
    Endpoint *endpoint_;
};

} // namespace mirel::channels
