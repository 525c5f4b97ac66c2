/*
 * Turns VpnStage values into names and channel codes through a table indexed by the enum's value,
 * and turns stream events and stage answers back into stages. The stream and subscription classes
 * wrap the event channel's objects, take them as children, and re-emit each raw event as a stage.
 * The method channel class sends each plugin call under a fixed method name, passing its strings
 * as a map of named arguments.
 */
#include "wg_win_plugin_method_channel.h"

#include "channelValues.h"

#include <ostream>

namespace mirel {

namespace {
struct StageNames {
    const char *name;
    const char *code;
};

// Entries must follow the enum's order, because the enum value is used as the index; the size is
// taken from kVpnStages, so a twelfth stage without a row fails to compile.
constexpr std::array<StageNames, kVpnStages.size()> kNames = {{
    {"connected", "connected"},
    {"connecting", "connecting"},
    {"disconnecting", "disconnecting"},
    {"disconnected", "disconnected"},
    {"waitingConnection", "wait_connection"},
    {"authenticating", "authenticating"},
    {"reconnect", "reconnect"},
    {"noConnection", "no_connection"},
    {"preparing", "prepare"},
    {"denied", "denied"},
    {"exiting", "exiting"},
}};
} // namespace

int vpnStageIndex(VpnStage stage)
{
    return static_cast<int>(stage);
}

QString vpnStageName(VpnStage stage)
{
    // at() throws std::out_of_range when a cast value lies outside 0 to 10.
    return QString::fromLatin1(kNames.at(vpnStageIndex(stage)).name);
}

QString stageCode(VpnStage stage)
{
    return QString::fromLatin1(kNames.at(vpnStageIndex(stage)).code);
}

QString vpnStageText(VpnStage stage)
{
    return QStringLiteral("VpnStage.") + vpnStageName(stage);
}

// Only codes match, not names: "wait_connection" gives waitingConnection, while
// "waitingConnection" gives nullopt.
std::optional<VpnStage> vpnStageForCode(const QString &code)
{
    for (VpnStage stage : kVpnStages) {
        if (stageCode(stage) == code)
            return stage;
    }
    return std::nullopt;
}

VpnStage vpnStageFromEvent(const QVariant &event)
{
    // Only a QString passes; a QByteArray or a number reads as noConnection.
    if (event.metaType() != QMetaType::fromType<QString>())
        return VpnStage::noConnection;
    const QString code = event.toString();
    // Checked first, so the stream never yields denied.
    if (code == QLatin1String("denied"))
        return VpnStage::disconnected;
    return vpnStageForCode(code).value_or(VpnStage::noConnection);
}

VpnStage vpnStageFromAnswer(const QVariant &answer)
{
    // A number such as 3 becomes the text "3", which matches no code, so it falls through to
    // disconnected.
    if (!answer.isValid() || answer.isNull())
        return VpnStage::disconnected;
    return vpnStageForCode(answer.toString()).value_or(VpnStage::disconnected);
}

void PrintTo(VpnStage stage, std::ostream *os)
{
    const int index = vpnStageIndex(stage);
    // Guards against values cast from out-of-range integers, printing for example "VpnStage(42)"
    // instead of reaching at(), which would throw.
    if (index >= 0 && index < int(kVpnStages.size()))
        *os << vpnStageText(stage).toStdString();
    else
        *os << "VpnStage(" << index << ")";
}

// ---- stage stream -----------------------------------------------------------

VpnStageSubscription::VpnStageSubscription(channels::EventSubscription *events, QObject *parent)
    : QObject(parent), events_(events)
{
    // The subscription now owns the channel subscription, so it is destroyed along with this
    // object.
    events_->setParent(this);
    connect(events_, &channels::EventSubscription::event, this,
            [this](const QVariant &value) { emit stage(vpnStageFromEvent(value)); });
    connect(events_, &channels::EventSubscription::error, this, &VpnStageSubscription::error);
    connect(events_, &channels::EventSubscription::done, this, &VpnStageSubscription::done);
}

void VpnStageSubscription::cancel()
{
    events_->cancel();
}

bool VpnStageSubscription::isActive() const
{
    return events_->isActive();
}

VpnStageStream::VpnStageStream(channels::EventStream *events, QObject *parent) : QObject(parent), events_(events)
{
    // The stream owns the channel stream from here on.
    events_->setParent(this);
}

VpnStageSubscription *VpnStageStream::listen(QObject *parent)
{
    // Each call opens a fresh channel subscription.
    return new VpnStageSubscription(events_->listen(), parent);
}

// ---- methods ----------------------------------------------------------------

WireGuardPluginMethodChannel::WireGuardPluginMethodChannel(channels::Endpoint &endpoint)
    : methodChannel_(kMethodChannelName, endpoint), eventChannel_(kEventChannelName, endpoint)
{
}

QCoro::Task<void> WireGuardPluginMethodChannel::initialize(QString name)
{
    // The same name serves as both the description and the service name.
    const channels::OrderedMap arguments{{QStringLiteral("localizedDescription"), name},
                                         {QStringLiteral("win32ServiceName"), name}};
    co_await methodChannel_.invokeMethod(QStringLiteral("initialize"), QVariant::fromValue(arguments));
}

QCoro::Task<void> WireGuardPluginMethodChannel::startVpn(QString serverAddress, QString wgQuickConfig,
                                                         QString providerBundleIdentifier)
{
    const channels::OrderedMap arguments{{QStringLiteral("serverAddress"), serverAddress},
                                         {QStringLiteral("wgQuickConfig"), wgQuickConfig},
                                         {QStringLiteral("providerBundleIdentifier"), providerBundleIdentifier}};
    co_await methodChannel_.invokeMethod(QStringLiteral("start"), QVariant::fromValue(arguments));
}

QCoro::Task<void> WireGuardPluginMethodChannel::stopVpn()
{
    co_await methodChannel_.invokeMethod(QStringLiteral("stop"));
}

QCoro::Task<VpnStage> WireGuardPluginMethodChannel::stage()
{
    const QVariant answer = co_await methodChannel_.invokeMethod(QStringLiteral("stage"));
    co_return vpnStageFromAnswer(answer);
}

std::unique_ptr<VpnStageStream> WireGuardPluginMethodChannel::vpnStageSnapshot()
{
    // Each call builds a new stream, owned by the caller.
    return std::make_unique<VpnStageStream>(eventChannel_.receiveBroadcastStream());
}

} // namespace mirel
