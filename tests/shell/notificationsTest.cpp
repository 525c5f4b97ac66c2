// Desktop notifications reach a Notifications service on a private session
// bus of the test's own, and go nowhere quietly without a bus.
#include "service/notifications.h"

#include "coroTest.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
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
};

// A dbus-daemon of the test's own, ended with the test.
struct PrivateBus {
    PrivateBus()
    {
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        if (daemon.waitForStarted(5000) && daemon.waitForReadyRead(5000))
            address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        QDBusConnection::disconnectFromBus("mirel-test-client");
        QDBusConnection::disconnectFromBus("mirel-test-server");
        daemon.kill();
        daemon.waitForFinished(5000);
    }
    QProcess daemon;
    QString address;
};

} // namespace

TEST(Notifications, GoToTheNotificationsServiceWithTitleMirel)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    QDBusConnection server = QDBusConnection::connectToBus(bus.address, "mirel-test-server");
    ASSERT_TRUE(server.isConnected());
    FakeNotifications service;
    ASSERT_TRUE(server.registerObject("/org/freedesktop/Notifications", &service, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(server.registerService("org.freedesktop.Notifications"));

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

TEST(Notifications, WithoutAServiceOrABusNothingFails)
{
    {
        PrivateBus bus;
        ASSERT_FALSE(bus.address.isEmpty());
        Notifications::useBus(QDBusConnection::connectToBus(bus.address, "mirel-test-client"));
        Notifications::show("no one listens");
        test::spin(100ms);
    }
    Notifications::useBus(QDBusConnection::connectToBus(QString("unix:path=/nonexistent/mirel-bus"), "mirel-none"));
    EXPECT_NO_THROW(Notifications::show("no bus"));
}

#include "notificationsTest.moc"
