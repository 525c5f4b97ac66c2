/*
 * Drives the running client through its widgets, found by object name. The constructor puts a
 * WatchedTray into the tray seam to see which icon the tray was last given. It also subscribes to
 * the plugin's stage stream, appending each stage code to the record. Each step clicks or types,
 * then blocks in waitFor. waitFor spins the event loop until the screen, the stage list and the
 * tray agree, or it throws WalkFailed once the step limit passes. ping relies on the line that
 * start recorded, so start must run before it.
 */
#include "demoWalk.h"

#include "coroTest.h"
#include "override.h"

#include "pages/home/homeService.h"
#include "router/router.h"
#include "service/tray.h"
#include "service/trayFacility.h"
#include "wg_win_plugin_method_channel.h"
#include "wg_win_plugin_platform_interface.h"

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QWidget>

#include <optional>

using namespace std::chrono_literals;

namespace mirel::demo {

namespace {

// Compared with startStopButton's text: kStart means the tunnel is off, kStop means it is on.
const QString kStart = QStringLiteral("开始加速");
const QString kStop = QStringLiteral("停止加速");

// The program's own tray, with the icon it was last given in sight: the tray
// shows the new icon only once its rebuild (and the line choice's pings) is done.
class WatchedTray : public TrayFacility {
public:
    // Holds the real facility by reference, so that facility must outlive this wrapper. Every call
    // is forwarded; only initTray and setIcon also remember their path.
    explicit WatchedTray(TrayFacility &real) : real_(real) {}

    QString shownIcon;

    bool isAvailable() const override { return real_.isAvailable(); }
    QCoro::Task<void> initTray(QString iconPath) override
    {
        // Recorded before forwarding, so shownIcon names the last requested icon even while the
        // real call is still running.
        shownIcon = iconPath;
        return real_.initTray(std::move(iconPath));
    }
    QCoro::Task<void> setIcon(QString iconPath) override
    {
        shownIcon = iconPath;
        return real_.setIcon(std::move(iconPath));
    }
    QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items) override { return real_.setContextMenu(std::move(items)); }
    QCoro::Task<void> setItemLabel(int index, QString label) override { return real_.setItemLabel(index, std::move(label)); }
    void popUpContextMenu() override { real_.popUpContextMenu(); }
    void setEventHandler(std::function<void(const QString &)> handler) override { real_.setEventHandler(std::move(handler)); }
    void showWindow() override { real_.showWindow(); }

private:
    TrayFacility &real_;
};

} // namespace

struct DemoWalk::Impl {
    QPointer<QWidget> window;
    WalkOptions options;
    WalkRecord record;
    std::unique_ptr<VpnStageStream> stream;
    std::unique_ptr<WatchedTray> tray;
    // Keeps the seam override for the walk's lifetime. It is declared after tray, so it is
    // destroyed before the WatchedTray it points to.
    std::optional<test::Override> trayInForce;

    void say(const QString &line) const
    {
        if (options.say)
            options.say(line);
    }
    // The fade wait is capped at 3 s; a fade still running after that does not fail the step.
    void shoot(const QString &step) const
    {
        // Let a page's fade-in end and the screen catch up before the picture.
        test::waitUntil([this] { return !fading(); }, 3s);
        test::spin(400ms);
        if (options.shoot)
            options.shoot(step);
    }

    bool fading() const
    {
        if (!window)
            return false;
        // An enabled opacity effect below 1.0 means a page is still fading in. With no window,
        // nothing counts as fading.
        for (const auto *fx : window->findChildren<QGraphicsOpacityEffect *>())
            if (fx->isEnabled() && fx->opacity() < 1.0)
                return true;
        return false;
    }

    // The shown widget of that type and name, or nullptr.
    template <typename W>
    W *shown(const QString &name) const
    {
        if (!window)
            return nullptr;
        // Of the children with that object name, the first visible one is returned; hidden ones
        // are skipped.
        for (W *w : window->findChildren<W *>(name))
            if (w->isVisible())
                return w;
        return nullptr;
    }

    template <typename Pred>
    void waitFor(const QString &what, Pred pred) const
    {
        // The message names the wait, the limit in whole seconds and the router's location, e.g.
        // "\"loginButton\" did not show within 60 s (location /login)".
        if (!test::waitUntil(pred, options.stepLimit))
            throw WalkFailed(QStringLiteral("%1 did not show within %2 s (location %3)")
                                 .arg(what)
                                 .arg(std::chrono::duration_cast<std::chrono::seconds>(options.stepLimit).count())
                                 .arg(router().location())
                                 .toStdString());
    }

    template <typename W>
    W *waitShown(const QString &name) const
    {
        W *found = nullptr;
        // The predicate keeps the widget that satisfied the wait, so no second search is needed.
        waitFor(QStringLiteral("\"%1\"").arg(name), [&] { return (found = shown<W>(name)) != nullptr; });
        return found;
    }

    void click(QAbstractButton *button) const
    {
        // Clicks at the button's centre through QTest, so the click arrives as real mouse events.
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
    }

    void type(QLineEdit *edit, const QString &text) const
    {
        // Focus and clear come first, so keyClicks replaces any earlier text instead of appending
        // to it.
        edit->setFocus();
        edit->clear();
        QTest::keyClicks(edit, text);
    }

    QString startStopLabel() const
    {
        const auto *b = shown<QAbstractButton>(QStringLiteral("startStopButton"));
        return b ? b->text() : QString();
    }
};

DemoWalk::DemoWalk(QWidget *window, WalkOptions options)
    : d(std::make_unique<Impl>())
{
    d->window = window;
    d->options = std::move(options);
    d->tray = std::make_unique<WatchedTray>(TrayFacility::current());
    d->trayInForce.emplace(TrayFacility::seam(), d->tray.get());
    // The stages as the plugin's stream delivers them to the client.
    d->stream = homeService::wgWinPlugin().vpnStageSnapshot();
    // The stream is the connection's context object, so the lambda stops with the stream when Impl
    // is destroyed. Stages arrive only while the event loop runs, which waitFor does.
    QObject::connect(d->stream->listen(d->stream.get()), &VpnStageSubscription::stage, d->stream.get(),
                     [this](VpnStage s) { d->record.stages << stageCode(s); });
}

DemoWalk::~DemoWalk() = default;

const WalkRecord &DemoWalk::record() const
{
    return d->record;
}

void DemoWalk::logIn()
{
    d->waitFor(QStringLiteral("the log-in screen"), [this] { return router().location() == QLatin1String("/login"); });
    auto *phone = d->waitShown<QLineEdit>(QStringLiteral("phoneField"));
    d->shoot(QStringLiteral("01-login"));

    d->type(phone, d->options.phone);
    d->click(d->waitShown<QAbstractButton>(QStringLiteral("sendCodeButton")));
    QString code;
    // smsCode is polled until it returns non-empty. If it is not set, the wait runs to the step
    // limit and throws.
    d->waitFor(QStringLiteral("the SMS code on the fake API's console"), [&] {
        code = d->options.smsCode ? d->options.smsCode() : QString();
        return !code.isEmpty();
    });
    d->say(QStringLiteral("SMS code %1 sent to +86 %2").arg(code, d->options.phone));
    d->type(d->waitShown<QLineEdit>(QStringLiteral("codeField")), code);
    d->shoot(QStringLiteral("02-code"));

    d->click(d->waitShown<QAbstractButton>(QStringLiteral("loginButton")));
    d->waitFor(QStringLiteral("the home screen"), [this] { return router().location() == QLatin1String("/home"); });
    QLabel *expiry = nullptr;
    // Passes only once stopTime shows a yyyy-mm-dd date, not merely once the label is visible.
    d->waitFor(QStringLiteral("the expiry date"), [&] {
        expiry = d->shown<QLabel>(QStringLiteral("stopTime"));
        return expiry && expiry->text().contains(QRegularExpression(QStringLiteral("\\d{4}-\\d{2}-\\d{2}")));
    });
    d->record.expiryText = expiry->text();
    d->say(QStringLiteral("logged in; the home screen shows \"%1\"").arg(expiry->text()));
    d->shoot(QStringLiteral("03-home"));
}

void DemoWalk::start()
{
    // The home screen has the best line chosen once its pings are done.
    d->waitFor(QStringLiteral("a chosen line"), [] { return homeService::line().lineAddress.has_value(); });
    d->record.lineAddress = *homeService::line().lineAddress;
    auto *button = d->waitShown<QAbstractButton>(QStringLiteral("startStopButton"));
    d->waitFor(QStringLiteral("\"开始加速\""), [&] { return button->text() == kStart; });
    d->say(QStringLiteral("pressing \"开始加速\" (line %1)").arg(d->record.lineAddress));
    // Counts the stages already seen, so only those after this click are checked: with 2 earlier
    // stages, mid(2) holds just the new ones.
    const qsizetype seen = d->record.stages.size();
    d->click(button);

    d->waitFor(QStringLiteral("the connecting gauge"), [&] { return d->record.stages.size() > seen; });
    // The picture is taken only if connecting shows before connected. A quick connect that brings
    // both at once is still counted after the connected wait.
    if (d->record.stages.mid(seen).contains(QLatin1String("connecting"))
        && !d->record.stages.mid(seen).contains(QLatin1String("connected"))) {
        d->record.sawConnecting = true;
        d->shoot(QStringLiteral("04-connecting"));
    }
    d->waitFor(QStringLiteral("the connected face"), [&] {
        return d->record.stages.mid(seen).contains(QLatin1String("connected")) && d->startStopLabel() == kStop;
    });
    d->record.sawConnecting = d->record.sawConnecting || d->record.stages.mid(seen).contains(QLatin1String("connecting"));
    // Needs both connect state 1 and the coloured icon; the WatchedTray sees a new icon only once
    // the tray's rebuild hands it over.
    d->waitFor(QStringLiteral("the coloured tray icon"),
               [this] { return tray::trayConnectState() == 1 && d->tray->shownIcon == tray::colourIcon; });
    d->say(QStringLiteral("connected: the gauge shows the connected face and the tray icon is coloured"));
    d->shoot(QStringLiteral("05-connected"));
}

void DemoWalk::ping()
{
    // If there is no mapping, or the line is unknown, the address is empty and the step fails
    // before starting ping.
    const QString address = d->options.lineTunnelAddress ? d->options.lineTunnelAddress(d->record.lineAddress) : QString();
    if (address.isEmpty())
        throw WalkFailed("no tunnel address for line " + d->record.lineAddress.toStdString());
    d->record.pinged = address;
    QProcess ping;
    ping.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The C locale keeps ping's summary in English, e.g. "3 received", which the test looks for.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    ping.setProcessEnvironment(env);
    ping.start(QStringLiteral("ping"), {"-c", "3", "-W", "2", address});
    // Runs on the event loop, so the screens stay live meanwhile.
    test::waitUntil([&] { return ping.state() == QProcess::NotRunning; }, 20s);
    // A ping still running after 20 s is killed; the kill then fails the exit check below.
    if (ping.state() != QProcess::NotRunning) {
        ping.kill();
        ping.waitForFinished(2000);
    }
    d->record.pingOutput = QString::fromUtf8(ping.readAll());
    d->say(QStringLiteral("ping %1 through the tunnel:\n%2").arg(address, d->record.pingOutput.trimmed()));
    // A kill or a nonzero exit code fails the step, but the output is kept in the record first.
    if (ping.exitStatus() != QProcess::NormalExit || ping.exitCode() != 0)
        throw WalkFailed("the line's tunnel address " + address.toStdString() + " did not answer");
}

void DemoWalk::stop()
{
    auto *button = d->waitShown<QAbstractButton>(QStringLiteral("startStopButton"));
    d->say(QStringLiteral("pressing \"停止加速\""));
    const qsizetype seen = d->record.stages.size();
    d->click(button);
    // The stopped face needs both a new disconnected stage and the start label back on the button.
    d->waitFor(QStringLiteral("the stopped face"), [&] {
        return d->record.stages.mid(seen).contains(QLatin1String("disconnected")) && d->startStopLabel() == kStart;
    });
    d->waitFor(QStringLiteral("the grey tray icon"),
               [this] { return tray::trayConnectState() == 0 && d->tray->shownIcon == tray::greyIcon; });
    d->say(QStringLiteral("stopped: \"开始加速\" again and the tray icon is grey"));
    d->shoot(QStringLiteral("06-stopped"));
}

// Each step throws on failure, so no later step runs after one fails.
void DemoWalk::run()
{
    logIn();
    start();
    ping();
    stop();
}

} // namespace mirel::demo
