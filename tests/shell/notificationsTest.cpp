// Desktop notifications reach a Notifications service on a private session
// bus of the test's own, and go nowhere quietly without a bus.
#include "service/notifications.h"

#include "coroTest.h"
#include "privateBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDir>
#include <QProcess>
#include <QTemporaryFile>
#include <QVariantMap>
#include <gtest/gtest.h>

using namespace mirel;
using namespace std::chrono_literals;

namespace {

// The receiving end: records every Notify call.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString app;
        uint replaces;
        QString summary;
        QString body;
        QVariantMap hints;
    };
    QList<Call> calls;

public slots:
    uint Notify(const QString &app, uint replaces, const QString &, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &hints, int)
    {
        calls.append({app, replaces, summary, body, hints});
        return uint(calls.size());
    }
    QStringList GetCapabilities() { return {"body"}; }
};

// A dbus-daemon of the test's own, ended with the test. It starts no
// service on demand: a call to a name that no one owns fails at once instead
// of waiting for a notification daemon of the machine to come up.
struct PrivateBus {
    PrivateBus()
    {
        config.setFileTemplate(QDir::tempPath() + "/mirel-bus-XXXXXX.conf");
        if (config.open()) {
            config.write(test::kPrivateBusConfig);
            config.flush();
        }
        daemon.start("dbus-daemon", {"--config-file=" + config.fileName(), "--nofork", "--print-address"});
        if (daemon.waitForStarted(5000) && daemon.waitForReadyRead(5000))
            address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    // Puts the recording service on the bus under the Notifications name. The
    // named connection lives until the bus ends.
    bool serve(FakeNotifications &service) const
    {
        QDBusConnection server = QDBusConnection::connectToBus(address, "mirel-test-server");
        return server.isConnected()
            && server.registerObject("/org/freedesktop/Notifications", &service, QDBusConnection::ExportAllSlots)
            && server.registerService("org.freedesktop.Notifications");
    }
    ~PrivateBus()
    {
        QDBusConnection::disconnectFromBus("mirel-test-client");
        QDBusConnection::disconnectFromBus("mirel-test-server");
        daemon.kill();
        daemon.waitForFinished(5000);
    }
    QTemporaryFile config;
    QProcess daemon;
    QString address;
};

} // namespace

TEST(Notifications, GoToTheNotificationsServiceWithTitleMirel)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    FakeNotifications service;
    ASSERT_TRUE(bus.serve(service));

    Notifications::useBus(QDBusConnection::connectToBus(bus.address, "mirel-test-client"));
    test::runTask(Notifications::setup("Mirel"));
    Notifications::show("注销成功");
    Notifications::show("您的账号已过期，请续费后使用");
    ASSERT_TRUE(test::waitUntil([&] { return service.calls.size() == 2; }, 5s));
    for (const auto &call : service.calls) {
        EXPECT_EQ(call.app, "Mirel");
        EXPECT_EQ(call.summary, "Mirel");
        EXPECT_EQ(call.replaces, 0u) << "every message is a new notification";
        EXPECT_FALSE(call.hints.value("suppress-sound", true).toBool()) << "not silent";
    }
    EXPECT_EQ(service.calls[0].body, "注销成功");
    EXPECT_EQ(service.calls[1].body, "您的账号已过期，请续费后使用");
}

namespace {
// Sends a call and waits for its answer. The bus keeps one sender's messages
// in order, so whatever the client sent before has been handled by then.
void roundTrip(const QDBusConnection &client, const QString &service, const QString &path, const QString &interface,
               const QString &method)
{
    QDBusPendingCall pending = client.asyncCall(QDBusMessage::createMethodCall(service, path, interface, method), 5000);
    ASSERT_TRUE(test::waitUntil([&] { return pending.isFinished(); }, 6s));
    ASSERT_FALSE(pending.isError()) << pending.error().message().toStdString();
}
} // namespace

TEST(Notifications, WhatFindsNoServiceOrNoBusIsDroppedAndLaterOnesStillArrive)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    QDBusConnection client = QDBusConnection::connectToBus(bus.address, "mirel-test-client");
    ASSERT_TRUE(client.isConnected());
    Notifications::useBus(client);
    test::runTask(Notifications::setup("Mirel"));
    Notifications::show("no one listens");
    // The bus has routed it, to no one, before the service comes.
    roundTrip(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");

    // The service comes up afterwards; a bus that cannot be reached comes and goes.
    FakeNotifications service;
    ASSERT_TRUE(bus.serve(service));
    const QDBusConnection none =
        QDBusConnection::connectToBus(QString("unix:path=/nonexistent/mirel-bus"), "mirel-none");
    ASSERT_FALSE(none.isConnected());
    Notifications::useBus(none);
    Notifications::show("no bus");
    Notifications::useBus(client);
    test::runTask(Notifications::setup("Mirel VPN"));
    Notifications::show("已连接");
    roundTrip(client, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
              "org.freedesktop.Notifications", "GetCapabilities");

    // Only the last one arrives: nothing was kept back and sent again, and
    // the earlier failures did not stop the notifications.
    QStringList bodies;
    for (const auto &call : service.calls)
        bodies << call.body;
    ASSERT_EQ(bodies.join(" | ").toStdString(), "已连接");
    EXPECT_EQ(service.calls[0].app, "Mirel VPN") << "the application name is the one set up";
    EXPECT_EQ(service.calls[0].summary, "Mirel") << "the title stays Mirel";
    EXPECT_EQ(service.calls[0].body, "已连接");
    QDBusConnection::disconnectFromBus("mirel-none");
    test::runTask(Notifications::setup("Mirel"));
}

#include "notificationsTest.moc"
