/*
 * Stands in for the WireGuard plugin and records what it is asked. initialize, startVpn and
 * stopVpn each append their name and arguments to calls and invoke onCall. Each then waits about
 * 10 ms on a timer and throws a ChannelError if its fail flag is set. stage and vpnStageSnapshot
 * give fixed answers.
 */
#pragma once
// A WireGuard plugin that records what the connect road asks of it.

#include "channelError.h"
#include "wg_win_plugin_method_channel.h"

#include <QStringList>
#include <QCoroTimer>

#include <chrono>
#include <functional>

namespace mirel::test {

class RecordingPlugin : public WgWinPluginInterface {
public:
    struct Call {
        QString method;
        QStringList args;
    };
    QList<Call> calls;
    bool failInitialize = false;
    bool failStart = false;
    bool failStop = false;
    // Called when a call arrives (after it is recorded).
    std::function<void(const Call &)> onCall;

    // Returns copies in arrival order: after two starts and a stop, callsOf("start") gives the two
    // start calls. The keys are "initialize", "start" and "stop", not the interface's method
    // names.
    QList<Call> callsOf(const QString &method) const
    {
        QList<Call> out;
        for (const Call &c : calls)
            if (c.method == method)
                out << c;
        return out;
    }

    QCoro::Task<void> initialize(QString name) override
    {
        record({"initialize", {name}});
        co_await later();
        // The flag is read after the delay, so a test can still set it while the call is pending.
        if (failInitialize)
            throw channels::ChannelError("init_failed", "the native half refused");
    }
    QCoro::Task<void> startVpn(QString serverAddress, QString wgQuickConfig, QString provider) override
    {
        record({"start", {serverAddress, wgQuickConfig, provider}});
        co_await later();
        if (failStart)
            throw channels::ChannelError("start_failed", "no tunnel");
    }
    QCoro::Task<void> stopVpn() override
    {
        record({"stop", {}});
        co_await later();
        if (failStop)
            throw channels::ChannelError("stop_failed", "no tunnel");
    }
    QCoro::Task<VpnStage> stage() override { co_return VpnStage::disconnected; }
    std::unique_ptr<VpnStageStream> vpnStageSnapshot() override { return nullptr; }

private:
    void record(Call c)
    {
        calls << c;
        if (onCall)
            onCall(c);
    }
    // Answers come later on the event loop, as the real channels deliver them.
    static QCoro::Task<void> later() { co_await QCoro::sleepFor(std::chrono::milliseconds(10)); }
};

} // namespace mirel::test
