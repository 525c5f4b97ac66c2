#include "homeFixtures.h"

#include "coroTest.h"
#include "pages/home/homeService.h"

namespace mirel::test {

namespace {
class ManualTimer : public timers::Timer {
public:
    explicit ManualTimer(std::weak_ptr<bool> active) : active_(std::move(active)) {}
    ~ManualTimer() override { cancel(); }
    void cancel() override
    {
        if (auto a = active_.lock())
            *a = false;
    }
    bool isActive() const override
    {
        auto a = active_.lock();
        return a && *a;
    }

private:
    std::weak_ptr<bool> active_;
};
} // namespace

std::unique_ptr<timers::Timer> ManualClock::start(std::chrono::milliseconds period, bool repeating,
                                                  std::function<void()> tick)
{
    auto e = std::make_shared<Entry>(Entry{now_ + period, period, repeating, std::move(tick)});
    entries_.push_back(e);
    // The handle sees the entry's flag through an aliasing pointer.
    return std::make_unique<ManualTimer>(std::shared_ptr<bool>(e, &e->active));
}

void ManualClock::advance(std::chrono::milliseconds d)
{
    const auto target = now_ + d;
    for (;;) {
        std::shared_ptr<Entry> next;
        for (const auto &e : entries_) {
            if (e->active && e->due <= target && (!next || e->due < next->due))
                next = e;
        }
        if (!next)
            break;
        now_ = next->due;
        if (next->repeating)
            next->due += next->period;
        else
            next->active = false;
        auto tick = next->tick; // the tick may drop its own timer
        tick();
        spin(std::chrono::milliseconds(5));
    }
    now_ = target;
}

int ManualClock::activeTimers() const
{
    int n = 0;
    for (const auto &e : entries_)
        n += e->active ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------

QStringList RecordingTray::Menu::labels() const
{
    QStringList out;
    for (const TrayMenuItem &i : items)
        out << (i.separator ? QStringLiteral("-") : i.label);
    return out;
}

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
    homeService::setWgWinPlugin(&plugin);
}

StubNative::~StubNative()
{
    homeService::setWgWinPlugin(nullptr);
}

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

} // namespace mirel::test
