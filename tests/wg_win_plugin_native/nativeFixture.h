#pragma once
// A private service manager and a native half on a messenger of the test's
// own, with the bridge talking to it: what the client does, minus the client.

#include "coroTest.h"
#include "scmd.h"

#include "manager.h"
#include "wgWinPluginNative.h"
#include "wg_win_plugin_method_channel.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace mirel::test {

// What one subscriber of the stage stream has seen.
struct StageLog {
    QList<VpnStage> stages;
    QList<channels::ChannelError> errors;

    void attach(VpnStageSubscription *subscription)
    {
        QObject::connect(subscription, &VpnStageSubscription::stage, [this](VpnStage s) { stages.append(s); });
        QObject::connect(subscription, &VpnStageSubscription::error,
                         [this](const channels::ChannelError &e) { errors.append(e); });
    }
    bool waitFor(std::initializer_list<VpnStage> expected, std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        return waitUntil([&] { return stages.size() >= qsizetype(expected.size()); }, limit)
            && stages == QList<VpnStage>(expected);
    }
};

class NativeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        scm = std::make_unique<Scmd>(ScmdOptions{.folder = dir.path(),
                                                 .database = dir.path() + "/scm-db",
                                                 .arguments = {"--shutdown-timeout-ms", "5000"}});
        native = std::make_unique<wgnative::WgWinPluginNative>(options(), messenger.native());
    }
    void TearDown() override
    {
        native.reset();
        scm.reset();
    }

    virtual wgnative::NativeOptions options() const
    {
        wgnative::NativeOptions o;
        o.configFolder = dir.path() + "/tunnels";
        o.serviceProgram = binaryDir() + "/tests/wg_win_plugin_native/wg_native_fake_svc";
        o.scmSocket = dir.path() + "/scm.sock";
        o.stopTimeoutMs = 10000;
        return o;
    }

    QString configPath(const QString &tunnel = "Mirel") const
    {
        return dir.path() + "/tunnels/" + tunnel + ".conf.dpapi";
    }

    // Subscribes to the stage stream for the rest of the test.
    StageLog &listen()
    {
        streams.push_back(plugin.vpnStageSnapshot());
        auto log = std::make_unique<StageLog>();
        log->attach(streams.back()->listen(streams.back().get()));
        logs.push_back(std::move(log));
        spin(std::chrono::milliseconds(20)); // let the listen reach the native half
        return *logs.back();
    }

    QTemporaryDir dir{QDir::tempPath() + "/mirel-wgn-XXXXXX"};
    std::unique_ptr<Scmd> scm;
    channels::Messenger messenger;
    std::unique_ptr<wgnative::WgWinPluginNative> native;
    WireGuardPluginMethodChannel plugin{messenger.app()};
    std::vector<std::unique_ptr<VpnStageStream>> streams;
    std::vector<std::unique_ptr<StageLog>> logs;
};

} // namespace mirel::test
