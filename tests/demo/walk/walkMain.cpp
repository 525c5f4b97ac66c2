// mirel_demo_walk: mirel_desktop's own start-up, followed by the newcomer's
// walk through its screens, with a picture of the screen after each step. The
// demo runs it under Xvfb when the machine has no display.
//
//   mirel_demo_walk --screens DIR --sms-log FILE [--phone N] [--line LINE_IP=TUNNEL_IP]...
#include "demoWalk.h"

#include "appWindow.h"
#include "programSteps.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMap>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>

#include <cstdio>

using namespace mirel;

namespace {

// Each line of the text gets its own "walk: " prefix, and the output is flushed at once so the
// steps stay in order even when stdout is a pipe.
void say(const QString &text)
{
    for (const QString &line : text.split('\n'))
        std::printf("walk: %s\n", qPrintable(line));
    std::fflush(stdout);
}

// The last code that the fake API's log shows for that user name.
QString codeFromLog(const QString &path, const QString &username)
{
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // For the log line "SMS code for +8613800000000 (template 1830999): 246810" and that user
    // name, the capture is 246810; the \b stops a user name from matching a longer one that starts
    // with it.
    const QRegularExpression re("SMS code for " + QRegularExpression::escape(username) + R"(\b.*: (\S+)\s*$)",
                                QRegularExpression::MultilineOption);
    QString code;
    // Every match is read and only the last one kept, so a newer code replaces older ones; an
    // unreadable log or no match gives an empty string.
    for (auto it = re.globalMatch(QString::fromUtf8(log.readAll())); it.hasNext();)
        code = it.next().captured(1);
    return code;
}

class WalkSteps : public ProgramSteps {
public:
    WalkSteps(int &argc, char **argv, demo::WalkOptions options, QString screens)
        : ProgramSteps(argc, argv), options_(std::move(options)), screens_(std::move(screens))
    {
    }

    int runEventLoop(QCoro::Task<void> sequence) override
    {
        // The start-up sequence is kept in a member so it stays alive while the event loop runs
        // it.
        sequence_ = std::make_unique<QCoro::Task<void>>(std::move(sequence));
        // Queued with a zero delay so the walk starts only once exec() is running the loop.
        QTimer::singleShot(0, [this] { walk(); });
        return QApplication::exec();
    }

private:
    void walk()
    {
        int status = 0;
        try {
            options_.shoot = [this](const QString &step) {
                const QString path = QDir(screens_).absoluteFilePath(step + ".png");
                // grabWindow(0) takes the whole screen rather than one window; a failed save is
                // reported but does not stop the walk.
                if (QGuiApplication::primaryScreen()->grabWindow(0).save(path))
                    say("screenshot " + path);
                else
                    say("could not save " + path);
            };
            demo::DemoWalk walk(window(), options_);
            walk.run();
            say(QStringLiteral("done"));
        } catch (const std::exception &e) {
            // Any exception ends the walk with status 1, which exec() then returns from main.
            std::fprintf(stderr, "walk: %s\n", e.what());
            status = 1;
        }
        QCoreApplication::exit(status);
    }

    demo::WalkOptions options_;
    QString screens_;
};

} // namespace

int main(int argc, char **argv)
{
    QString screens, smsLog;
    demo::WalkOptions options;
    QMap<QString, QString> tunnels;
    // Options are read as name-value pairs; a last argument with no value after it is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString opt = QString::fromLocal8Bit(argv[i]), value = QString::fromLocal8Bit(argv[i + 1]);
        // A --line value is taken only with exactly one '=', as LINE_IP=TUNNEL_IP; any other value
        // falls through to the unknown-option error and exit code 2.
        if (opt == QLatin1String("--screens"))
            screens = value;
        else if (opt == QLatin1String("--sms-log"))
            smsLog = value;
        else if (opt == QLatin1String("--phone"))
            options.phone = value;
        else if (opt == QLatin1String("--line") && value.count('=') == 1)
            tunnels.insert(value.section('=', 0, 0), value.section('=', 1, 1));
        else {
            std::fprintf(stderr, "mirel_demo_walk: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // mkpath also creates the screenshot folder, and failing to create it is treated like a
    // missing option.
    if (screens.isEmpty() || smsLog.isEmpty() || !QDir().mkpath(screens)) {
        std::fprintf(stderr, "usage: mirel_demo_walk --screens DIR --sms-log FILE [--phone N] [--line IP=TUNNEL_IP]...\n");
        return 2;
    }
    options.say = say;
    // The phone is copied when the lambda is made; each request for a code searches the log again
    // for that phone with the +86 prefix.
    options.smsCode = [smsLog, phone = options.phone] { return codeFromLog(smsLog, "+86" + phone); };
    // A line with no tunnel mapping yields an empty string.
    options.lineTunnelAddress = [tunnels](const QString &line) { return tunnels.value(line); };

    // Qt is shown only the program name, so the walk's own options never reach Qt's argument
    // handling.
    int qtArgc = 1;
    WalkSteps steps(qtArgc, argv, options, screens);
    return runMain(&steps, {});
}
