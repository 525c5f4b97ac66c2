#pragma once
// Shared pieces of the home screen and tray tests: a clock the test moves by
// hand, a tray facility that records what it is asked, a router that records
// where it is sent, and a stand-in native half of the WireGuard plugin.

#include "channelValues.h"
#include "eventChannel.h"
#include "methodChannel.h"
#include "service/navigator.h"
#include "service/timers.h"
#include "service/trayFacility.h"
#include "wg_win_plugin.h"

#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace mirel::test {

class ManualClock : public timers::Source {
public:
    ManualClock() { timers::setSource(this); }
    ~ManualClock() override { timers::setSource(nullptr); }

    std::unique_ptr<timers::Timer> start(std::chrono::milliseconds period, bool repeating,
                                         std::function<void()> tick) override;
    // Fires every timer that falls due, in order of time, up to now + d.
    void advance(std::chrono::milliseconds d);
    std::chrono::milliseconds now() const { return now_; }
    int activeTimers() const;

private:
    struct Entry {
        std::chrono::milliseconds due;
        std::chrono::milliseconds period;
        bool repeating;
        std::function<void()> tick;
        bool active = true;
    };
    std::vector<std::shared_ptr<Entry>> entries_;
    std::chrono::milliseconds now_{0};
};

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
    ~StubNative();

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
};

} // namespace mirel::test
