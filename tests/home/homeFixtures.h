#pragma once
// Shared pieces of the home screen and tray tests: a tray facility that
// records what it is asked, a router that records where it is sent, a
// stand-in native half of the WireGuard plugin, and the set-up they share.

#include "channelValues.h"
#include "eventChannel.h"
#include "fakeApi.h"
#include "methodChannel.h"
#include "override.h"
#include "pages/home/homeService.h"
#include "service/navigator.h"
#include "service/tray.h"
#include "service/trayFacility.h"
#include "wg_win_plugin.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace mirel::test {

class RecordingTray : public TrayFacility {
public:
    struct Menu {
        QList<TrayMenuItem> items;
        QStringList labels() const;      // separators as "-"
        QList<bool> enabled() const;     // items only
    };
    // Every call as a line: "init <icon>", "icon <icon>", "menu", "label <i> <text>",
    // "popup", "handler", "show".
    QStringList calls;
    QList<Menu> menus;
    bool available = true;
    std::function<void(const QString &)> handler;

    const Menu &menu() const { return menus.last(); }
    int count(const QString &prefix) const;
    // Runs the action of menu entry i as a click would.
    void click(int i);

    bool isAvailable() const override { return available; }
    QCoro::Task<void> initTray(QString iconPath) override;
    QCoro::Task<void> setIcon(QString iconPath) override;
    QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items) override;
    QCoro::Task<void> setItemLabel(int index, QString label) override;
    void popUpContextMenu() override { calls << "popup"; }
    void setEventHandler(std::function<void(const QString &)> h) override
    {
        calls << "handler";
        handler = std::move(h);
    }
    void showWindow() override { calls << "show"; }
};

class RecordingNavigator : public Navigator {
public:
    QStringList paths;
    void go(const QString &path) override { paths << path; }
};

// A native half on a messenger of the test's own.
class StubNative {
public:
    StubNative();

    // Sends a stage code on the status channel.
    void send(const QVariant &code);
    bool listening() const { return sink && sink->isActive(); }
    int callCount(const QString &method) const;

    channels::Messenger messenger;
    channels::MethodChannel methods{"wg_win_plugin", messenger.native()};
    channels::EventChannel events{"wg_win_plugin.status", messenger.native()};
    WireGuardPluginMethodChannel plugin{messenger.app()};
    QVariant stageAnswer = QStringLiteral("disconnected");
    QList<channels::MethodCall> calls;
    std::optional<channels::EventSink> sink;
    int listens = 0;
    int cancels = 0;

private:
    Override inForce_{homeService::pluginSeam(), &plugin}; // the home service talks to it
};

// The set-up of the home screen and tray tests: the fake API's settings with
// one line to choose, no line chosen yet, the tray module as before its first
// build, no stored route; a ping that counts its calls and, after pingDelay,
// answers an echo of 5 ms, and the tray environment given, both in force
// while the test lives.
class HomeFixture : public ::testing::Test {
protected:
    void setUpHome(tray::Environment environment);
    static QCoro::Task<std::optional<double>> pingAfter(std::chrono::milliseconds delay);

    FakeApi api;
    StubNative native;
    RecordingTray rec;
    RecordingNavigator nav;
    QStringList notes;
    int pings = 0;
    std::chrono::milliseconds pingDelay{0};

private:
    std::optional<Override> ping_;
    std::optional<tray::State> trayState_;
    std::optional<Override> trayStateInForce_;
    std::optional<Override> environment_;
};

} // namespace mirel::test
