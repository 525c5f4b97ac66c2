/*
 * ProgramSteps implements each StartupSteps hook for the real program. It also holds what those
 * steps create: the QApplication, the single-instance claim, the main window and the start-up task
 * that runEventLoop keeps alive while the event loop runs.
 */
#pragma once
// The start-up steps of the program itself.

#include "service/singleInstance.h"
#include "startup.h"

#include <QApplication>

#include <memory>

namespace mirel {

class AppWindow;

class ProgramSteps : public StartupSteps {
public:
    // argc is kept by reference because the QApplication made later in initToolkit needs its argc
    // to stay valid for as long as it lives.
    ProgramSteps(int &argc, char **argv) : argc_(argc), argv_(argv) {}
    ~ProgramSteps() override;

    int runWebViewTitleBar(const QStringList &args) override;
    void initToolkit() override;
    bool handOverToRunningClient() override;
    QCoro::Task<void> initLocalization() override;
    QCoro::Task<void> initWindowManager() override;
    QCoro::Task<void> applyWindowOptions() override;
    QCoro::Task<void> setupNotifications() override;
    QCoro::Task<void> initSystemTray() override;
    QCoro::Task<void> refreshUserRecord() override;
    QCoro::Task<void> fetchOnlineVersion() override;
    QCoro::Task<void> initializePlugin() override;
    void runApp() override;
    void fail(const QString &error) override;
    int runEventLoop(QCoro::Task<void> sequence) override;

    AppWindow *window() const { return window_; }

protected:
    int &argc_;
    char **argv_;
    std::unique_ptr<QApplication> app_;
    // Goes before the application object: its socket closes while Qt stands.
    std::unique_ptr<SingleInstance> instance_;
    AppWindow *window_ = nullptr;
    // Declared last, so it is destroyed first, before the application object.
    std::unique_ptr<QCoro::Task<void>> sequence_;
};

} // namespace mirel
