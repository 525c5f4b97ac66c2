#pragma once
// A private service manager and a native half on a messenger of the test's
// own, with the bridge talking to it: what the client does, minus the client.

#include "coroTest.h"

#include "manager.h"
#include "wgWinPluginNative.h"
#include "wg_win_plugin_method_channel.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <csignal>
#include <sys/prctl.h>
#include <stdexcept>

namespace mirel::test {

// mirel_scmd on a socket and database of its own; ended (with its services) on destruction.
class PrivateScm {
public:
    explicit PrivateScm(const QString &folder) : socket_(folder + "/scm.sock"), db_(folder + "/scm-db")
    {
        process_.setProgram(binaryDir() + "/platform/scm/mirel_scmd");
        process_.setArguments({"--socket", socket_, "--db", db_, "--shutdown-timeout-ms", "5000"});
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Ends with the test even when the test dies: no daemon left holding its services.
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process_.start();
        if (!process_.waitForStarted(5000))
            throw std::runtime_error("mirel_scmd did not start");
        for (int i = 0; i < 250; ++i) {
            try {
                scm::Manager probe(socket_, 1000);
                return;
            } catch (const scm::Error &) {
                QThread::msleep(20);
            }
        }
        throw std::runtime_error("mirel_scmd did not listen");
    }
    ~PrivateScm()
    {
        process_.terminate();
        if (!process_.waitForFinished(15000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    const QString &socket() const { return socket_; }
    // Ends the manager at once, as a crash would.
    void kill()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }

private:
    QString socket_;
    QString db_;
    QProcess process_;
};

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
        scm = std::make_unique<PrivateScm>(dir.path());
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
    std::unique_ptr<PrivateScm> scm;
    channels::Messenger messenger;
    std::unique_ptr<wgnative::WgWinPluginNative> native;
    WireGuardPluginMethodChannel plugin{messenger.app()};
    std::vector<std::unique_ptr<VpnStageStream>> streams;
    std::vector<std::unique_ptr<StageLog>> logs;
};

} // namespace mirel::test
