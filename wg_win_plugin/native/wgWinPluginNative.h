#pragma once
// The native half of the WireGuard plugin: answers "wg_win_plugin" and sends
// stage codes on "wg_win_plugin.status". A tunnel runs in the tunnel service
// program, installed and driven through the service manager as the
// own-process service "MIREL$<tunnel>"; its configuration is written
// protected for the local machine to "<tunnel>.conf.dpapi", readable by this
// account alone. It runs as the desktop user: root, or a member of the
// service manager's group, may manage the tunnel services.

#include "eventChannel.h"
#include "manager.h"
#include "methodChannel.h"
#include "turnQueue.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace mirel::wgnative {

// $MIREL_TUNNEL_FOLDER, else /var/lib/mirel/tunnels.
QString defaultConfigFolder();
// $MIREL_SERVICE_PROGRAM, else empty (Mirel_svc beside the running program).
QString defaultServiceProgram();

struct NativeOptions {
    // Folder of the protected configuration files (and the service's ring log).
    QString configFolder = defaultConfigFolder();
    // The tunnel service program; empty: Mirel_svc beside the running program.
    QString serviceProgram = defaultServiceProgram();
    QString scmSocket = scm::defaultSocketPath();
    int connectTimeoutMs = 5000;
    // How long "stop" waits for the service to stop; its own stop watchdog ends
    // the process after 30 s.
    int stopTimeoutMs = 40000;
};

class WgWinPluginNative : public QObject {
    Q_OBJECT
public:
    static inline const QString kMethodChannelName = QStringLiteral("wg_win_plugin");
    static inline const QString kEventChannelName = QStringLiteral("wg_win_plugin.status");

    explicit WgWinPluginNative(NativeOptions options = {},
                               channels::Endpoint &endpoint = channels::Messenger::instance().native(),
                               QObject *parent = nullptr);
    ~WgWinPluginNative() override;

    // The process's native half on the process's messenger, made once.
    static WgWinPluginNative *registerWith(NativeOptions options = {});

    const NativeOptions &options() const { return options_; }
    // Empty until "initialize" named the tunnel.
    const QString &tunnelName() const { return tunnel_; }
    QString serviceName() const;
    QString configPath() const;

private:
    void onCall(const channels::MethodCall &call, channels::MethodResult result);
    // Each answers when done, on a coroutine of its own.
    void initialize(const QVariant &arguments, channels::MethodResult result);
    void start(const QVariant &arguments, channels::MethodResult result);
    void stop(channels::MethodResult result);
    QCoro::Task<void> stage(channels::MethodResult result);

    // What initialize, start and stop share: waits for the calls before it,
    // refuses when the tunnel must be named and is not, runs the work and
    // answers: success, or the failure under the step (step_) the work had
    // reached. A plugin gone meanwhile answers nothing.
    enum class Needs { Nothing, Tunnel };
    using Work = std::function<QCoro::Task<void>()>;
    QCoro::Task<void> inTurn(channels::MethodResult result, Needs needs, Work work);
    // The works of initialize, start and stop.
    QCoro::Task<void> followTunnel(QString name, QString description);
    QCoro::Task<void> startTunnel(QString config);
    QCoro::Task<void> replaceTunnel(QString config);
    // The manager's record of the tunnel's service: its program reads configPath().
    scm::ServiceConfig tunnelServiceConfig(const QString &service) const;
    // Throws the service's failure when it stopped while being started.
    void checkStillRunning(const scm::ServiceStatus &now, const QString &service) const;
    QCoro::Task<void> endTunnel();

    // The open service manager; throws scm::Error when none can be reached.
    QCoro::Task<scm::AsyncManager *> manager();
    // Follows the tunnel's service unless it does already (or it is not installed).
    QCoro::Task<void> watchService(scm::AsyncManager *manager);
    // Sends STOP unless stopped and waits until it has stopped.
    QCoro::Task<void> stopService(scm::AsyncManager *manager);
    // Writes configPath() through the folder, never following a link, and
    // refuses to replace what is not this account's own file with one name.
    void writeConfig(const QString &text) const;
    // Removes configPath() when it is this account's own file.
    void removeConfig() const;
    void onStatus(const QString &name, const scm::ServiceStatus &status);
    void sendStage(const QString &code);
    // Sends the stage of a tunnel lost with the manager.
    void onManagerLost();

    NativeOptions options_;
    const channels::MethodChannel methods_;
    const channels::EventChannel events_;
    std::optional<channels::EventSink> sink_;

    QString tunnel_;
    QString description_;
    QPointer<scm::AsyncManager> manager_;
    bool watching_ = false;
    bool starting_ = false;
    QString lastStage_;
    QString lastSent_;       // the last code sent on the stream
    quint64 stagesSent_ = 0; // how many were sent
    // What the call under way is doing, named in its failure; calls run one at a time.
    QString step_;

    channels::TurnQueue operations_;
    channels::TurnQueue managerLock_;
};

} // namespace mirel::wgnative
