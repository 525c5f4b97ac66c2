/*
 * Sends desktop notifications as asynchronous Notify calls to the freedesktop service, using a
 * stored application name and either the bus given to useBus or the session bus. setup only stores
 * the name; these two slots are the only state kept.
 */
#include "service/notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace mirel {

namespace {
QString &appNameSlot()
{
    static QString name = QStringLiteral("Mirel");
    return name;
}

std::optional<QDBusConnection> &busSlot()
{
    static std::optional<QDBusConnection> bus;
    return bus;
}
} // namespace

QCoro::Task<void> Notifications::setup(QString appName)
{
    appNameSlot() = appName;
    co_return;
}

void Notifications::useBus(const QDBusConnection &bus)
{
    busSlot() = bus;
}

void Notifications::show(const QString &body)
{
    QDBusConnection bus = busSlot() ? *busSlot() : QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // Hints set suppress-sound to false so the server may play its sound, and the closing -1
    // leaves the expiry timeout to the server.
    QVariantMap hints;
    hints.insert(QStringLiteral("suppress-sound"), false);
    // replaces_id 0: the server gives every notification a new identifier.
    call << appNameSlot() << uint(0) << QString() << QStringLiteral("Mirel") << body << QStringList() << hints
         << int(-1);
    // Not waited for; a missing service only yields an error reply nobody reads.
    bus.asyncCall(call);
}

} // namespace mirel
