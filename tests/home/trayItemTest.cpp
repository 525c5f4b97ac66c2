// The tray item on a desktop whose tray speaks StatusNotifierItem over D-Bus:
// under Xvfb, with a session bus of the test's own and a tray watcher on it,
// the item the program puts on the bus has no title and no tooltip, and its
// icon, menu and clicks still work.
#include "service/tray.h"
#include "service/trayFacility.h"

#include "coroTest.h"
#include "privateBus.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QThread>
#include <gtest/gtest.h>

using namespace mirel;
using namespace std::chrono_literals;

namespace {

// kRunHere marks the child process that runs the test body. The path and interface are the ones
// the StatusNotifierItem protocol uses for the item.
constexpr char kRunHere[] = "MIREL_TRAY_ITEM_RUN";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";

// The desktop's side: a tray watcher with a host, recording the items that
// register. It runs on a thread of its own, as Qt asks it a blocking question
// from the main thread when it makes its first tray icon.
class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    // Always reports a host as registered, with protocol version 0.
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const
    {
        // D-Bus calls reach the watcher on its own thread while the test reads the list from the
        // main thread, hence the lock.
        QMutexLocker lock(&mutex_);
        return items_;
    }
public slots:
    // Records every registering service name in order, duplicates included; the first entry is
    // taken as the item.
    void RegisterStatusNotifierItem(const QString &service)
    {
        QMutexLocker lock(&mutex_);
        items_ << service;
    }
    // Host registrations are accepted and ignored.
    void RegisterStatusNotifierHost(const QString &) {}

private:
    mutable QMutex mutex_;
    QStringList items_;
};

// Counts the signals delivered to seen(), here the item's NewIcon.
class SignalCounter : public QObject {
    Q_OBJECT
public:
    int count = 0;
public slots:
    void seen() { ++count; }
};

// One icon picture as the item sends it. The test expects width × height × 4 bytes, so 22 × 22
// would be 1936 bytes.
struct Image {
    int width = 0, height = 0;
    QByteArray pixels;
};

// Reads an array of (int, int, bytes) structures until the argument's end, keeping their order.
// The argument must be positioned at an array.
QList<Image> images(const QDBusArgument &arg)
{
    QList<Image> out;
    arg.beginArray();
    while (!arg.atEnd()) {
        Image i;
        arg.beginStructure();
        arg >> i.width >> i.height >> i.pixels;
        arg.endStructure();
        out << i;
    }
    arg.endArray();
    return out;
}

struct ToolTip {
    QString iconName, title, text;
    QList<Image> images;
};

// Reads the tooltip structure in its wire order: icon name, the images array, then title and text.
// Reading out of order would misread every field after it.
ToolTip toolTip(const QDBusArgument &arg)
{
    ToolTip t;
    arg.beginStructure();
    arg >> t.iconName;
    t.images = images(arg);
    arg >> t.title >> t.text;
    arg.endStructure();
    return t;
}

// Sends a call and waits for its answer while the event loop runs (the item
// answers from this thread).
QDBusMessage call(const QDBusConnection &bus, const QDBusMessage &message)
{
    // Times out after 5000 ms while waiting up to 6 s. The wait spins the event loop, which the
    // item needs in order to answer. A timed-out call gives an error reply.
    QDBusPendingCall pending = bus.asyncCall(message, 5000);
    test::waitUntil([&] { return pending.isFinished(); }, 6s);
    return pending.reply();
}

QVariantMap allProperties(const QDBusConnection &bus, const QString &service)
{
    // GetAll on the item's interface. An error or argument-less reply gives an empty map, which
    // callers check.
    QDBusMessage m = QDBusMessage::createMethodCall(service, kItemPath, "org.freedesktop.DBus.Properties", "GetAll");
    m << QString(kItemInterface);
    const QDBusMessage reply = call(bus, m);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return qdbus_cast<QVariantMap>(reply.arguments().first());
}

// Joins every picture's bytes into one array for the zero-byte count and before/after comparisons.
QByteArray allPixels(const QList<Image> &list)
{
    QByteArray all;
    for (const Image &i : list)
        all += i.pixels;
    return all;
}

// Parent side: reruns this same test in a child under xvfb-run and dbus-run-session, so the item
// meets a fresh display and a bus of its own. The child must pass exactly one test and exit 0.
void runUnderXvfb()
{
    const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
    const QString session = QStandardPaths::findExecutable("dbus-run-session");
    ASSERT_FALSE(xvfb.isEmpty()) << "xvfb-run is needed";
    ASSERT_FALSE(session.isEmpty()) << "dbus-run-session is needed";
    // A bus that starts no service on demand, so nothing of the machine's joins.
    QTemporaryFile config(QDir::tempPath() + "/mirel-tray-bus-XXXXXX.conf");
    // The config is written and flushed before the child starts. The file lasts while config
    // lives, which covers the child's whole run.
    ASSERT_TRUE(config.open());
    config.write(test::kPrivateBusConfig);
    config.flush();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The marker makes the child run the test body. The child uses the xcb platform and has the
    // accessibility bridge off. The inherited bus address is dropped so the child uses the bus
    // dbus-run-session starts.
    env.insert(kRunHere, "1");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("NO_AT_BRIDGE", "1");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    // The child's filter names only the current suite and test, so exactly one test runs there.
    const QString name = QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name())
        + "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // -a picks a free display number; the screen is 640×480 at 24 bits.
    child.start(xvfb, {"-a", "-s", "-screen 0 640x480x24", session, "--config-file=" + config.fileName(), "--",
                       QCoreApplication::applicationFilePath(), "--gtest_filter=" + name});
    ASSERT_TRUE(child.waitForStarted(10000));
    // Allows two minutes. A child still running is then killed, and its merged output is still
    // shown in the failure.
    const bool ended = child.waitForFinished(120000);
    if (!ended) {
        child.kill();
        child.waitForFinished(5000);
    }
    const QByteArray out = child.readAll();
    ASSERT_TRUE(ended) << out.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test.")) << out.toStdString();
}

} // namespace

TEST(TrayItem, OnAStatusNotifierTrayHasNoTitleNorTooltipAndStillWorks)
{
    // Without the marker this process is the parent and only starts the child. With it, a session
    // bus address must be present.
    if (qEnvironmentVariable(kRunHere) != "1") {
        runUnderXvfb();
        return;
    }
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));

    // The watcher goes on the bus before the program makes its tray icon.
    QThread watcherThread;
    Watcher watcher;
    // The watcher lives on its own thread, registered through a connection of its own, before any
    // tray icon exists.
    watcher.moveToThread(&watcherThread);
    watcherThread.start();
    QDBusConnection desktop = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "mirel-test-watcher");
    ASSERT_TRUE(desktop.isConnected());
    ASSERT_TRUE(desktop.registerObject("/StatusNotifierWatcher", &watcher,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(desktop.registerService("org.kde.StatusNotifierWatcher"));
    // At any exit, including a failed ASSERT, the guard removes the watcher from the bus and stops
    // its thread.
    const auto stopWatcher = qScopeGuard([&] {
        desktop.unregisterObject("/StatusNotifierWatcher");
        QDBusConnection::disconnectFromBus("mirel-test-watcher");
        watcherThread.quit();
        watcherThread.wait();
    });

    TrayFacility &tray = TrayFacility::current();
    QStringList events;
    // The tray starts with the grey icon and a menu of three entries, and its events are recorded.
    // Registration is then awaited for up to 10 s.
    test::runTask(tray.initTray(tray::greyIcon));
    test::runTask(tray.setContextMenu({TrayMenuItem::item("开始加速", true, {}), TrayMenuItem::line(),
                                       TrayMenuItem::item("打开", true, {})}));
    tray.setEventHandler([&](const QString &e) { events << e; });
    ASSERT_TRUE(test::waitUntil([&] { return !watcher.items().isEmpty(); }, 10s)) << "the item registers";
    const QString item = watcher.items().first();

    // A connection apart from the program's own, used for every query and call to the item.
    QDBusConnection probe = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "mirel-test-probe");
    const auto closeProbe = qScopeGuard([] { QDBusConnection::disconnectFromBus("mirel-test-probe"); });
    const QVariantMap props = allProperties(probe, item);
    ASSERT_FALSE(props.isEmpty());
    // Title must be present but empty. The tooltip's title and text must be empty, Id non-empty,
    // Status "Active" and the menu at "/MenuBar".
    EXPECT_TRUE(props.contains("Title"));
    EXPECT_EQ(props.value("Title").toString().toStdString(), "");
    const ToolTip tip = toolTip(props.value("ToolTip").value<QDBusArgument>());
    EXPECT_EQ(tip.title, "") << "no tooltip";
    EXPECT_EQ(tip.text, "");
    EXPECT_FALSE(props.value("Id").toString().isEmpty());
    EXPECT_EQ(props.value("Status").toString(), "Active");
    EXPECT_EQ(props.value("Menu").value<QDBusObjectPath>().path(), "/MenuBar");
    const QList<Image> grey = images(props.value("IconPixmap").value<QDBusArgument>());
    ASSERT_FALSE(grey.isEmpty()) << "the icon's pictures";
    // Each picture must hold four bytes per pixel, and the pixels must not all be zero.
    for (const Image &i : grey)
        EXPECT_EQ(i.pixels.size(), i.width * i.height * 4);
    EXPECT_NE(allPixels(grey).count('\0'), allPixels(grey).size()) << "something is drawn";

    // One property asked for alone says the same.
    QDBusMessage get = QDBusMessage::createMethodCall(item, kItemPath, "org.freedesktop.DBus.Properties", "Get");
    // The single Get returns the value wrapped in a QDBusVariant, which is unwrapped before
    // comparing.
    get << QString(kItemInterface) << QString("Title");
    const QDBusMessage title = call(probe, get);
    ASSERT_EQ(title.type(), QDBusMessage::ReplyMessage) << title.errorMessage().toStdString();
    EXPECT_EQ(title.arguments().value(0).value<QDBusVariant>().variant().toString().toStdString(), "");

    // The menu is still on the bus.
    const QDBusMessage menu = call(probe, QDBusMessage::createMethodCall(item, "/MenuBar",
                                                                        "org.freedesktop.DBus.Introspectable",
                                                                        "Introspect"));
    // The menu object's introspection must list the com.canonical.dbusmenu interface.
    EXPECT_TRUE(menu.arguments().value(0).toString().contains("com.canonical.dbusmenu"));

    // Clicks reach the tray's handler.
    for (const char *method : {"Activate", "ContextMenu"}) {
        // Activate and ContextMenu are each sent with coordinates 0, 0. They must reach the
        // handler as "click" then "right-click".
        QDBusMessage m = QDBusMessage::createMethodCall(item, kItemPath, kItemInterface, method);
        m << 0 << 0;
        call(probe, m);
    }
    EXPECT_TRUE(test::waitUntil([&] { return events.size() >= 2; }, 5s));
    EXPECT_EQ(events, (QStringList{"click", "right-click"}));

    // A new icon is announced and shown.
    SignalCounter newIcon;
    ASSERT_TRUE(probe.connect(item, kItemPath, kItemInterface, "NewIcon", &newIcon, SLOT(seen())));
    call(probe, QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId")); // the match rule is in place
    // After the colour icon is set, a NewIcon signal must arrive, the pixels must differ from the
    // grey ones, and the title must stay empty.
    test::runTask(tray.setIcon(tray::colourIcon));
    EXPECT_TRUE(test::waitUntil([&] { return newIcon.count > 0; }, 5s));
    const QVariantMap after = allProperties(probe, item);
    EXPECT_NE(allPixels(images(after.value("IconPixmap").value<QDBusArgument>())), allPixels(grey));
    EXPECT_EQ(after.value("Title").toString().toStdString(), "");
}

#include "trayItemTest.moc"
