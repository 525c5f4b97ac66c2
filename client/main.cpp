// mirel_desktop: the desktop client's entry point.
#include "appWindow.h"
#include "pages/start/startService.h"
#include "service/localization.h"
#include "service/notifications.h"
#include "service/tray.h"
#include "service/windowManager.h"
#include "startup.h"
#include "widgets/icons.h"

#include "mirel_build_settings.h"

#include <QApplication>
#include <QDebug>
#include <QTimer>

#include <memory>

namespace {

class ProgramSteps : public mirel::StartupSteps {
public:
    ProgramSteps(int &argc, char **argv) : argc_(argc), argv_(argv) {}

    int runWebViewTitleBar(const QStringList &args) override
    {
        // Web-view windows carry their own title bar in this program; a title-bar
        // run for window args[1] has nothing more to draw.
        qInfo().noquote() << "web view title bar for window" << args.value(1);
        return 0;
    }

    void initToolkit() override
    {
        app_ = std::make_unique<QApplication>(argc_, argv_);
        QApplication::setOrganizationName(QStringLiteral("Mirel"));
        QApplication::setApplicationName(QStringLiteral("mirel_desktop"));
        QApplication::setApplicationVersion(QString::fromUtf8(mirel::build::appVersion));
        // The window hides on close once a main screen was shown; the program
        // ends through the window manager, not with its last window.
        QApplication::setQuitOnLastWindowClosed(false);
        mirel::initAssets();
    }

    QCoro::Task<void> initLocalization() override { return mirel::Localization::instance().ensureInitialized(); }

    QCoro::Task<void> initWindowManager() override
    {
        window_ = new mirel::AppWindow;
        mirel::WindowManager::instance().attach(window_);
        return mirel::WindowManager::instance().ensureInitialized();
    }

    QCoro::Task<void> applyWindowOptions() override { return mirel::WindowManager::instance().applyStartupOptions(); }
    QCoro::Task<void> setupNotifications() override { return mirel::Notifications::setup(QStringLiteral("Mirel")); }
    QCoro::Task<void> initSystemTray() override { return mirel::tray::initSystemTray(0, 1); }

    QCoro::Task<void> refreshUserRecord() override
    {
        // The stored user record's refresh from "user/userinfo" goes here.
        co_return;
    }

    QCoro::Task<void> fetchOnlineVersion() override { return mirel::startService::getOnlineVInfo(); }

    QCoro::Task<void> initializePlugin() override
    {
        // The WireGuard plugin's initialisation goes here.
        co_return;
    }

    void runApp() override { mirel::MyApp::build(window_); }

    void fail(const QString &) override
    {
        // The loop may not run yet: ask for the exit once it does.
        QTimer::singleShot(0, [] { QCoreApplication::exit(1); });
    }

    int runEventLoop(QCoro::Task<void> sequence) override
    {
        sequence_ = std::make_unique<QCoro::Task<void>>(std::move(sequence));
        return QApplication::exec();
    }

private:
    int &argc_;
    char **argv_;
    std::unique_ptr<QApplication> app_;
    mirel::AppWindow *window_ = nullptr;
    std::unique_ptr<QCoro::Task<void>> sequence_;
};

} // namespace

int main(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    ProgramSteps steps(argc, argv);
    return mirel::runMain(&steps, args);
}
