#pragma once
// What the WireGuard plugin offers the application; no behaviour of its own.

#include <QCoroTask>
#include <QString>

#include <memory>

namespace mirel {

enum class VpnStage : int;
class VpnStageStream;

class WgWinPluginInterface {
public:
    virtual ~WgWinPluginInterface() = default;

    virtual QCoro::Task<void> initialize(QString name) = 0;
    virtual QCoro::Task<void> startVpn(QString serverAddress, QString wgQuickConfig,
                                       QString providerBundleIdentifier) = 0;
    virtual QCoro::Task<void> stopVpn() = 0;
    virtual QCoro::Task<VpnStage> stage() = 0;
    // A new broadcast stream of stages on each call.
    virtual std::unique_ptr<VpnStageStream> vpnStageSnapshot() = 0;
};

} // namespace mirel
