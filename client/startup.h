#pragma once
// The program's start-up: the web-view title-bar check first, then the steps
// in their fixed order. Each step is a call on StartupSteps, so the order can
// be followed step by step.

#include <QStringList>
#include <QCoroTask>

namespace mirel {

class StartupSteps {
public:
    virtual ~StartupSteps() = default;

    virtual int runWebViewTitleBar(const QStringList &args) = 0;
    virtual void initToolkit() = 0;
    // True when another client of this user runs: it was asked to bring its
    // window forward, and this start ends before it makes or writes anything.
    virtual bool handOverToRunningClient() = 0;
    virtual QCoro::Task<void> initLocalization() = 0;
    virtual QCoro::Task<void> initWindowManager() = 0;
    virtual QCoro::Task<void> applyWindowOptions() = 0;   // runs beside the steps after it
    virtual QCoro::Task<void> setupNotifications() = 0;
    virtual QCoro::Task<void> initSystemTray() = 0;
    virtual QCoro::Task<void> refreshUserRecord() = 0;
    virtual QCoro::Task<void> fetchOnlineVersion() = 0;
    virtual QCoro::Task<void> initializePlugin() = 0;     // not waited for
    virtual void runApp() = 0;
    // A step failed: the start ends here with this status.
    virtual void fail(const QString &error) = 0;
    // Runs the event loop with the start-up sequence on it; gives the exit status.
    virtual int runEventLoop(QCoro::Task<void> sequence) = 0;
};

// True when the arguments (without the program name) are "web_view_title_bar"
// followed by an integer.
bool isWebViewTitleBarArgs(const QStringList &args);

// The steps after the toolkit, in order; a failing step ends the sequence
// through fail().
QCoro::Task<void> startupSequence(StartupSteps *steps);

// main: the title-bar check, the toolkit, the hand-over to a running client,
// then the event loop.
int runMain(StartupSteps *steps, const QStringList &args);

} // namespace mirel
