#pragma once
// The WireGuard plugin over its two channels: methods on "wg_win_plugin",
// stage codes on "wg_win_plugin.status".

#include "wg_win_plugin_platform_interface.h"

#include "channelError.h"
#include "eventChannel.h"
#include "methodChannel.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

#include <array>
#include <iosfwd>
#include <memory>
#include <optional>

namespace mirel {

// Tunnel stages; the order is the order in which codes are looked up.
enum class VpnStage : int {
    connected,
    connecting,
    disconnecting,
    disconnected,
    waitingConnection,
    authenticating,
    reconnect,
    noConnection,
    preparing,
    denied,
    exiting,
};

inline constexpr std::array<VpnStage, 11> kVpnStages = {
    VpnStage::connected,      VpnStage::connecting, VpnStage::disconnecting, VpnStage::disconnected,
    VpnStage::waitingConnection, VpnStage::authenticating, VpnStage::reconnect, VpnStage::noConnection,
    VpnStage::preparing,      VpnStage::denied,     VpnStage::exiting,
};

int vpnStageIndex(VpnStage stage);
QString vpnStageName(VpnStage stage);
// The code that stands for the stage on the channels.
QString stageCode(VpnStage stage);
// "VpnStage." followed by the name.
QString vpnStageText(VpnStage stage);
// The first stage whose code equals the text exactly.
std::optional<VpnStage> vpnStageForCode(const QString &code);

// An event of the stage stream: "denied" reads disconnected, anything unknown
// (or not a text) noConnection.
VpnStage vpnStageFromEvent(const QVariant &event);
// The answer of the stage query: nothing or anything unknown reads
// disconnected; a number is taken as its decimal text.
VpnStage vpnStageFromAnswer(const QVariant &answer);

void PrintTo(VpnStage stage, std::ostream *os);

// One subscriber's stages; ends when cancelled or destroyed.
class VpnStageSubscription : public QObject {
    Q_OBJECT
public:
    void cancel();
    bool isActive() const;

signals:
    void stage(mirel::VpnStage stage);
    // An error the native half sent on the stream, unmapped.
    void error(const mirel::channels::ChannelError &error);
    void done();

private:
    friend class VpnStageStream;
    VpnStageSubscription(channels::EventSubscription *events, QObject *parent);
    channels::EventSubscription *events_;
};

// A broadcast stream of stages: any number of subscriptions, each receiving
// every later event; the native half stops sending when none is left.
class VpnStageStream : public QObject {
    Q_OBJECT
public:
    explicit VpnStageStream(channels::EventStream *events, QObject *parent = nullptr);

    // The subscription belongs to parent (or to the caller when none is given).
    VpnStageSubscription *listen(QObject *parent = nullptr);

private:
    channels::EventStream *events_;
};

class WireGuardPluginMethodChannel : public WgWinPluginInterface {
public:
    static inline const QString kMethodChannelName = QStringLiteral("wg_win_plugin");
    static inline const QString kEventChannelName = QStringLiteral("wg_win_plugin.status");

    explicit WireGuardPluginMethodChannel(channels::Endpoint &endpoint = channels::Messenger::instance().app());

    QCoro::Task<void> initialize(QString name) override;
    QCoro::Task<void> startVpn(QString serverAddress, QString wgQuickConfig,
                               QString providerBundleIdentifier) override;
    QCoro::Task<void> stopVpn() override;
    QCoro::Task<VpnStage> stage() override;
    std::unique_ptr<VpnStageStream> vpnStageSnapshot() override;

    const channels::MethodChannel &methodChannel() const { return methodChannel_; }
    const channels::EventChannel &eventChannel() const { return eventChannel_; }

private:
    const channels::MethodChannel methodChannel_;
    const channels::EventChannel eventChannel_;
};

} // namespace mirel

Q_DECLARE_METATYPE(mirel::VpnStage)
