/*
 * Implements the recording tray, the stub native plugin half and the shared home set-up.
 * RecordingTray logs each tray call except isAvailable as one line in calls, and keeps every
 * context menu it gets, so tests read the newest one through menu(). StubNative logs method calls,
 * answers "stage" with stageAnswer, and holds the status sink between a listen and a cancel.
 * setUpHome puts the ping, tray state and environment overrides in force for the test's life.
 */
#include "homeFixtures.h"

#include "coroTest.h"
#include "service/storage.h"

#include <QCoroTimer>
#include <QJsonArray>
#include <QJsonObject>

namespace mirel::test {

// Gives one entry per item, separators included, so positions here match positions in items.
QStringList RecordingTray::Menu::labels() const
{
    QStringList out;
    for (const TrayMenuItem &i : items)
        out << (i.separator ? QStringLiteral("-") : i.label);
    return out;
}

// Separators are skipped, so after a separator the indexes here no longer match the indexes in
// items.
QList<bool> RecordingTray::Menu::enabled() const
{
    QList<bool> out;
    for (const TrayMenuItem &i : items)
        if (!i.separator)
            out << i.enabled;
    return out;
}

int RecordingTray::count(const QString &prefix) const
{
    int n = 0;
    for (const QString &c : calls)
        n += c.startsWith(prefix) ? 1 : 0;
    return n;
}

// Reads from the newest menu. A disabled entry, or one without an action, does nothing, as a real
// click would.
void RecordingTray::click(int i)
{
    const TrayMenuItem item = menu().items.at(i);
    if (item.enabled && item.action)
        item.action();
}

QCoro::Task<void> RecordingTray::initTray(QString iconPath)
{
    calls << "init " + iconPath;
    co_return;
}

QCoro::Task<void> RecordingTray::setIcon(QString iconPath)
{
    calls << "icon " + iconPath;
    co_return;
}

QCoro::Task<void> RecordingTray::setContextMenu(QList<TrayMenuItem> items)
{
    calls << "menu";
    menus << Menu{items};
    co_return;
}

QCoro::Task<void> RecordingTray::setItemLabel(int index, QString label)
{
    calls << QStringLiteral("label %1 %2").arg(index).arg(label);
    // The call is logged in every case. The newest menu's label changes only when a menu exists
    // and the index is below its size.
    if (!menus.isEmpty() && index < menus.last().items.size())
        menus.last().items[index].label = label;
    co_return;
}

// ---------------------------------------------------------------------------

StubNative::StubNative()
{
    methods.setMethodCallHandler([this](const channels::MethodCall &call, channels::MethodResult result) {
        calls << call;
        if (call.method == QLatin1String("stage"))
            result.success(stageAnswer);
        else
            result.success();
    });
    events.setStreamHandler(channels::StreamHandler{
        [this](const QVariant &, channels::EventSink s) -> std::optional<channels::ChannelError> {
            ++listens;
            sink = s;
            return std::nullopt;
        },
        [this](const QVariant &) -> std::optional<channels::ChannelError> {
            ++cancels;
            sink.reset();
            return std::nullopt;
        }});
}

// A code sent while nobody listens is dropped. The 20 ms spin lets the app side handle the event
// before the test looks.
void StubNative::send(const QVariant &code)
{
    if (sink)
        sink->success(code);
    spin(std::chrono::milliseconds(20));
}

int StubNative::callCount(const QString &method) const
{
    int n = 0;
    for (const auto &c : calls)
        n += c.method == method ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------

void HomeFixture::setUpHome(tray::Environment environment)
{
    api.installSettings();
    api.route("POST", "/api/user/line/group/list",
              FakeApi::envelope(0, "ok", QJsonArray{QJsonObject{{"line_ip", "127.0.0.9"}, {"port", 1}}}));
    homeService::line() = Line{};
    ping_.emplace(homeService::pingSeam(), [this](QString) -> QCoro::Task<std::optional<double>> {
        ++pings;
        return pingAfter(pingDelay);
    });
    trayState_.emplace();
    trayStateInForce_.emplace(tray::stateSeam(), &*trayState_);
    environment_.emplace(tray::environmentSeam(), std::move(environment));
    Storage::removeData("routeinfo");
}

QCoro::Task<std::optional<double>> HomeFixture::pingAfter(std::chrono::milliseconds delay)
{
    co_await QCoro::sleepFor(delay);
    co_return 5.0;
}

} // namespace mirel::test
