// mirel_bench_connect_client: the client's own start-up, run by the connect
// benchmark as the desktop user, that logs in through its screens and then
// presses "开始加速" and "停止加速" when told to on standard input. It prints the
// instants it sees (CLOCK_REALTIME ns) on standard output, one per line:
//   mark <name> <ns> [detail]   a step of its own (press, a face drawn)
//   log <ns> <category> <text>  a debug line of the client or its native half
//   ready <line address> | connected | stopped | failed <why>
//
//   mirel_bench_connect_client --api URL --ca FILE --tunnel NAME --sms FILE --screens DIR
#include "demoWalk.h"

#include "coroTest.h"

#include "appWindow.h"
#include "pages/home/homeService.h"
#include "programSteps.h"
#include "service/appSettings.h"
#include "service/httpsClient.h"
#include "wg_win_plugin_platform_interface.h"
#include "widgets/circleSpeed.h"
#include "widgets/icons.h"
#include "wgWinPluginNative.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <malloc.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

using namespace mirel;
using namespace std::chrono_literals;

namespace {

// Reads the wall clock (CLOCK_REALTIME) rather than a monotonic one, so the stamps can be set
// beside instants read from the same clock by other processes. For example, tv_sec 2 and tv_nsec 5
// give 2000000005.
std::int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Flushes after every line because standard output to a pipe is block-buffered. Without the flush,
// the reading process would get the lines late and in bursts, and the instants it pairs with them
// would drift.
void out(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// Adds the detail with a leading space only when it is non-empty. A press at 5 with no detail
// prints "mark press 5"; with detail "x" it prints "mark press 5 x".
void mark(const QString &name, std::int64_t ns, const QString &detail = {})
{
    out(QStringLiteral("mark %1 %2%3").arg(name).arg(ns).arg(detail.isEmpty() ? QString() : ' ' + detail));
}

// Installed for every message type, since the type is ignored. Newlines become spaces so a
// multi-line message still takes one protocol line, and a null category is printed as "default".
void onMessage(QtMsgType, const QMessageLogContext &context, const QString &text)
{
    const std::int64_t at = nowNs();
    QString flat = text;
    flat.replace('\n', ' ');
    out(QStringLiteral("log %1 %2 %3").arg(at).arg(QString::fromLatin1(context.category ? context.category : "default"), flat));
}

// Every paint of the gauge, with its status and angle, stamped once the event
// loop comes round again: the paint and its flush to the X server are done by then.
class GaugeWatch : public QObject {
public:
    // A single paint record: the stamp taken after the paint, plus the gauge's status and angle
    // read when the paint event arrived.
    struct Paint {
        std::int64_t drawnNs;
        int status;
        qreal angle;
    };
    explicit GaugeWatch(CircleSpeed *gauge) : gauge_(gauge) { gauge->installEventFilter(this); }

    std::vector<Paint> paints;

    // The first paint at or after since that shows that status at rest (angle 0
    // unless connecting); 0: none yet.
    std::int64_t first(std::int64_t since, int status) const
    {
        // Scans in insertion order, and records are appended in time order, so the first hit is
        // the earliest. For example, with paints (100, 3, 45°) and (120, 1, 0), first(90, 1) gives
        // 120 and first(90, 3) gives 100, because status 3 ignores the angle.
        for (const Paint &p : paints)
            if (p.drawnNs >= since && p.status == status && (status == 3 || p.angle == 0))
                return p.drawnNs;
        return 0;
    }

protected:
    // Returns false so the gauge still paints normally; the filter only observes.
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (o == gauge_ && e->type() == QEvent::Paint) {
            const int status = gauge_->status();
            const qreal angle = gauge_->angle();
            // Status and angle are captured by value at paint time. The stamp is taken only when
            // the zero-delay timer fires, so a status change before then does not alter what this
            // record says was drawn.
            QTimer::singleShot(0, this, [this, status, angle] { paints.push_back({nowNs(), status, angle}); });
        }
        return false;
    }

private:
    CircleSpeed *gauge_;
};

class BenchSteps : public ProgramSteps {
public:
    BenchSteps(int &argc, char **argv, QMap<QString, QString> options)
        : ProgramSteps(argc, argv), options_(std::move(options))
    {
    }

    // Also sets the organization and application names, then swaps the API URL and CA file from
    // the command line into the settings seam. The settings must be replaced before the
    // HttpsClient below is constructed.
    void initToolkit() override
    {
        // The program's own toolkit start, with the heap the native half's
        // registration takes measured by itself.
        app_ = std::make_unique<QApplication>(argc_, argv_);
        QApplication::setOrganizationName(QStringLiteral("Mirel"));
        QApplication::setApplicationName(QStringLiteral("mirel_desktop"));
        QApplication::setQuitOnLastWindowClosed(false);
        initAssets();
        // uordblks is the number of heap bytes in use. The difference is stored as a long so it
        // can go negative if registration frees more than it allocates. For example, 1000 before
        // and 1400 after give 400.
        const size_t heapBefore = mallinfo2().uordblks;
        wgnative::WgWinPluginNative::registerWith();
        heapAtToolkit_ = long(mallinfo2().uordblks) - long(heapBefore);
        AppSettings settings = AppSettings::current();
        settings.apiBaseUrl = options_.value("--api");
        settings.extraCaFile = options_.value("--ca");
        AppSettings::seam().exchange(settings);
        HttpsClient refresh; // hands the base URL to the shared client
    }
    QCoro::Task<void> initializePlugin() override
    {
        // Unique: the adapter and its wireguard-go socket are named after it.
        co_await homeService::wgWinPlugin().initialize(options_.value("--tunnel"));
    }
    // Keeps the sequence task in a member so it stays alive for the whole event loop. bench is
    // queued with a zero-delay timer, so it starts only once exec is running.
    int runEventLoop(QCoro::Task<void> sequence) override
    {
        sequence_ = std::make_unique<QCoro::Task<void>>(std::move(sequence));
        QTimer::singleShot(0, [this] { bench(); });
        return QApplication::exec();
    }

private:
    // Returns the first visible descendant of the main window of type W with this object name; an
    // empty name matches any. It returns nullptr when none is visible, including before the screen
    // has been shown.
    template <typename W>
    W *shown(const QString &name = {}) const
    {
        for (W *w : window()->findChildren<W *>(name))
            if (w->isVisible())
                return w;
        return nullptr;
    }

    // Throws on timeout. bench catches the exception, dumps the widget state and prints "failed
    // <what> did not show".
    void waitFor(const char *what, const std::function<bool()> &pred, std::chrono::milliseconds limit = 60s) const
    {
        if (!test::waitUntil(pred, limit))
            throw std::runtime_error(std::string(what) + " did not show");
    }

    // The next line on standard input (blocking the screens no longer than a poll).
    QString command()
    {
        // input_ may hold several lines from one read, so a buffered line is returned first. Only
        // when no full line is buffered does it poll again.
        for (;;) {
            const qsizetype nl = input_.indexOf('\n');
            if (nl >= 0) {
                const QString line = QString::fromUtf8(input_.left(nl)).trimmed();
                input_.remove(0, nl + 1);
                return line;
            }
            bool closed = false;
            test::waitUntil([&] {
                // A zero timeout makes poll only test for readable input, never wait on it.
                pollfd p{0, POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0)
                    return false;
                char chunk[256];
                const ssize_t n = ::read(0, chunk, sizeof chunk);
                // End of file or a read error both count as closed. The caller then gets "quit",
                // which bench treats like any unknown command and leaves its loop.
                if (n <= 0)
                    closed = true;
                else
                    input_.append(chunk, n);
                return true;
            }, 3600s);
            // If 3600 s pass with no input and no close, the outer loop simply waits again.
            if (closed)
                return QStringLiteral("quit");
        }
    }

    // The gauge's box on the screen against the gauge's own rendering: the
    // share of pixels alike (1: the screen shows exactly that face).
    double onScreenMatch(CircleSpeed *gauge, const QString &saveAs) const
    {
        // Compares the pixels the screen shows at the gauge's global position with the gauge's own
        // offscreen rendering, using exact equality. For example, 9500 equal pixels out of a
        // 100×100 gauge give 0.95. A size mismatch or an empty rendering gives 0.
        const QPoint at = gauge->mapToGlobal(QPoint(0, 0));
        const QImage screen = QGuiApplication::primaryScreen()
                                  ->grabWindow(0, at.x(), at.y(), gauge->width(), gauge->height())
                                  .toImage()
                                  .convertToFormat(QImage::Format_RGB32);
        const QImage own = gauge->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // When a path is given, the whole screen is saved, not just the gauge's box.
        if (!saveAs.isEmpty())
            QGuiApplication::primaryScreen()->grabWindow(0).save(saveAs);
        if (screen.size() != own.size() || own.isNull())
            return 0;
        qint64 same = 0;
        for (int y = 0; y < own.height(); ++y)
            for (int x = 0; x < own.width(); ++x)
                same += screen.pixel(x, y) == own.pixel(x, y);
        return double(same) / (double(own.width()) * own.height());
    }

    void press(QAbstractButton *button)
    {
        // Clicks through QTest at the button's centre, so the press takes the same mouse-event
        // path a user's click would.
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
    }

    void bench()
    {
        // Becomes the process exit code: 0 when the command loop ends normally, 1 after any
        // exception.
        int status = 0;
        try {
            demo::WalkOptions options;
            const QString sms = options_.value("--sms");
            // Re-reads the file on each call and keeps the capture of the last matching line. It
            // returns an empty string if the file cannot be opened or nothing matches.
            options.smsCode = [sms] {
                QFile f(sms);
                if (!f.open(QIODevice::ReadOnly))
                    return QString();
                const QRegularExpression re(R"(SMS code for \+8613800000000\b.*: (\S+)\s*$)",
                                            QRegularExpression::MultilineOption);
                QString code;
                for (auto it = re.globalMatch(QString::fromUtf8(f.readAll())); it.hasNext();)
                    code = it.next().captured(1);
                return code;
            };
            options.stepLimit = 60s;
            demo::DemoWalk walk(window(), options);
            walk.logIn();
            // Must come before "ready", which dereferences the line address.
            waitFor("a chosen line", [] { return homeService::line().lineAddress.has_value(); });
            auto *button = shown<QAbstractButton>(QStringLiteral("startStopButton"));
            auto *gauge = shown<CircleSpeed>();
            if (!button || !gauge)
                throw std::runtime_error("no start button or gauge on the home screen");
            waitFor("\"开始加速\"", [&] { return button->text() == QStringLiteral("开始加速"); });
            // The home screen may open with the version dialog over the gauge:
            // closed through its own button, as the user would.
            if (test::waitUntil([&] { return shown<QWidget>(QStringLiteral("logoDialog")) != nullptr; }, 3s)) {
                auto *dialog = shown<QWidget>(QStringLiteral("logoDialog"));
                QAbstractButton *close = nullptr;
                // The outer loop tries "confirm" before "cancel", and within one name the last
                // visible match wins.
                for (const char *name : {"confirm", "cancel"})
                    if (!close)
                        for (QAbstractButton *b : dialog->findChildren<QAbstractButton *>(QLatin1String(name)))
                            if (b->isVisible())
                                close = b;
                if (!close)
                    throw std::runtime_error("the dialog over the home screen has no button to close it");
                press(close);
                waitFor("the home screen without a dialog",
                        [&] { return !shown<QWidget>(QStringLiteral("modalOverlay")) && !shown<QWidget>(QStringLiteral("logoDialog")); });
            }
            // Created only after the dialog is gone, so every recorded paint comes from the home
            // screen the benchmark measures.
            GaugeWatch watch(gauge);
            out(QStringLiteral("heap-at-toolkit %1").arg(heapAtToolkit_));
            out("ready " + *homeService::line().lineAddress);
            const QString screens = options_.value("--screens");
            // run counts commands, not start/stop pairs. After start (1), stop (2) and start (3),
            // only the first connected.png and stopped.png are saved. This keeps later runs from
            // paying for full-screen grabs.
            for (int run = 1;; ++run) {
                const QString what = command();
                if (what == QLatin1String("start")) {
                    const std::int64_t t0 = nowNs();
                    mark("press", t0, homeService::line().lineAddress.value_or(QString()));
                    press(button);
                    // Needs both a connected, at-rest paint after the press and the button label
                    // flipping to "停止加速". Either one alone could come before the other.
                    waitFor("the connected face", [&] {
                        return watch.first(t0, 1) != 0 && button->text() == QStringLiteral("停止加速");
                    });
                    // Prints 0 when no status-3 paint was recorded after the press.
                    mark("connecting-drawn", watch.first(t0, 3));
                    mark("connected-drawn", watch.first(t0, 1));
                    const double match =
                        onScreenMatch(gauge, run <= 2 ? screens + "/connected.png" : QString());
                    mark("connected-grabbed", nowNs(), QString::number(match, 'f', 4));
                    out(QStringLiteral("connected"));
                } else if (what == QLatin1String("stop")) {
                    const std::int64_t t0 = nowNs();
                    mark("press-stop", t0);
                    press(button);
                    waitFor("the stopped face", [&] {
                        return watch.first(t0, 0) != 0 && button->text() == QStringLiteral("开始加速");
                    });
                    mark("stopped-drawn", watch.first(t0, 0));
                    const double match = onScreenMatch(gauge, run <= 2 ? screens + "/stopped.png" : QString());
                    mark("stopped-grabbed", nowNs(), QString::number(match, 'f', 4));
                    out(QStringLiteral("stopped"));
                } else {
                    break;
                }
            }
        } catch (const std::exception &e) {
            // Diagnostics use stamp 0 and are printed before the "failed" line. They cover visible
            // top-level windows, every line edit, visible non-empty labels, visible buttons and
            // the focus widget.
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->isVisible())
                    out(QStringLiteral("log 0 window %1 %2 modal %3 active %4")
                            .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName())
                            .arg(w->isModal())
                            .arg(w->isActiveWindow()));
            for (QLineEdit *l : window()->findChildren<QLineEdit *>())
                out(QStringLiteral("log 0 edit %1 '%2' visible %3 enabled %4 ro %5")
                        .arg(l->objectName(), l->text())
                        .arg(l->isVisible())
                        .arg(l->isEnabled())
                        .arg(l->isReadOnly()));
            for (QWidget *top : QApplication::topLevelWidgets())
                for (QLabel *l : top->findChildren<QLabel *>())
                    if (l->isVisible() && !l->text().isEmpty())
                        out(QStringLiteral("log 0 label %1 '%2'").arg(l->objectName(), l->text()));
            for (QAbstractButton *b : window()->findChildren<QAbstractButton *>())
                if (b->isVisible())
                    out(QStringLiteral("log 0 button %1 '%2' enabled %3").arg(b->objectName(), b->text()).arg(b->isEnabled()));
            if (QWidget *f = QApplication::focusWidget())
                out(QStringLiteral("log 0 focus %1 %2").arg(QString::fromLatin1(f->metaObject()->className()), f->objectName()));
            out(QStringLiteral("failed ") + QString::fromUtf8(e.what()));
            status = 1;
        }
        // Ends the QApplication::exec started in runEventLoop with this status.
        QCoreApplication::exit(status);
    }

    QMap<QString, QString> options_;
    QByteArray input_;
    long heapAtToolkit_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QMap<QString, QString> options;
    // Reads arguments as flag/value pairs, so an unpaired last argument is ignored and a repeated
    // flag keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2)
        options.insert(QString::fromLocal8Bit(argv[i]), QString::fromLocal8Bit(argv[i + 1]));
    for (const char *need : {"--api", "--ca", "--tunnel", "--sms", "--screens"})
        if (!options.contains(QLatin1String(need))) {
            std::fprintf(stderr, "usage: mirel_bench_connect_client --api URL --ca FILE --tunnel NAME --sms FILE "
                                 "--screens DIR\n");
            // Exit code 2 marks a usage error, apart from the 1 that bench returns on failure.
            return 2;
        }
    // Installed before the toolkit starts, so even start-up messages reach standard output in the
    // "log" format.
    qInstallMessageHandler(onMessage);
    QLoggingCategory::setFilterRules(QStringLiteral("mirel.connect.debug=true\nmirel.plugin.debug=true"));
    // Qt sees only the program name, so the bench flags never reach QApplication's own argument
    // parsing.
    int qtArgc = 1;
    BenchSteps steps(qtArgc, argv, options);
    return runMain(&steps, {});
}
