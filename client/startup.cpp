/*
 * Runs the start in order: a title-bar invocation branches off before the toolkit, a running
 * client takes over next, else the steps run on the event loop, and any exception ends the start
 * through fail.
 */
#include "startup.h"

#include "service/clientLogging.h"

#include <QDebug>

#include <exception>

namespace mirel {

bool isWebViewTitleBarArgs(const QStringList &args)
{
    // For example "web_view_title_bar 42" matches; "web_view_title_bar" alone, or followed by "x",
    // does not.
    if (args.size() < 2 || args[0] != QLatin1String("web_view_title_bar"))
        return false;
    bool ok = false;
    args[1].toLongLong(&ok);
    return ok;
}

QCoro::Task<void> startupSequence(StartupSteps *steps)
{
    try {
        co_await steps->initLocalization();
        co_await steps->initWindowManager();
        // Its own sequence: an error inside it stops only that sequence.
        steps->applyWindowOptions();
        co_await steps->setupNotifications();
        co_await steps->initSystemTray();
        co_await steps->refreshUserRecord();
        co_await steps->fetchOnlineVersion();
        // Prints its own outcome; the start does not wait for it.
        steps->initializePlugin();
        steps->runApp();
    } catch (const std::exception &e) {
        qCCritical(lcStartup).noquote() << "Unhandled error during start-up:" << e.what();
        steps->fail(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        qCCritical(lcStartup).noquote() << "Unhandled error during start-up";
        steps->fail(QStringLiteral("unknown error"));
    }
}

int runMain(StartupSteps *steps, const QStringList &args)
{
    if (isWebViewTitleBarArgs(args))
        return steps->runWebViewTitleBar(args);
    steps->initToolkit();
    if (steps->handOverToRunningClient())
        return 0;
    return steps->runEventLoop(startupSequence(steps));
}

} // namespace mirel
