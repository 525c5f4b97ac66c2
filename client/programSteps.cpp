#include "programSteps.h"

#include "appWindow.h"
#include "pages/home/homeService.h"
#include "pages/start/startService.h"
#include "service/clientLogging.h"
#include "service/isToken.h"
#include "service/localization.h"
#include "service/notifications.h"
#include "service/singleInstance.h"
#include "service/tray.h"
#include "service/windowManager.h"
#include "widgets/icons.h"
#include "wgWinPluginNative.h"

#include "mirel_build_settings.h"

#include <QDebug>
#include <QTimer>

namespace mirel {

ProgramSteps::~ProgramSteps() = default;

int ProgramSteps::runWebViewTitleBar(const QStringList &args)
{
    // Web-view windows carry their own title bar in this program; a title-bar
    // run for window args[1] has nothing more to draw.
    qCInfo(lcStartup).noquote() << "web view title bar for window" << args.value(1);
    return 0;
}

void ProgramSteps::initToolkit()
{
    app_ = std::make_unique<QApplication>(argc_, argv_);
    QApplication::setOrganizationName(QStringLiteral("Mirel"));
    QApplication::setApplicationName(QStringLiteral("mirel_desktop"));
    QApplication::setApplicationVersion(QString::fromUtf8(build::appVersion));
    // The window hides on close once a main screen was shown; the program
    // ends through the window manager, not with its last window.
    QApplication::setQuitOnLastWindowClosed(false);
    initAssets();
    // The plugin registrant: the native half answers the bridge's channels.
    wgnative::WgWinPluginNative::registerWith();
}

bool ProgramSteps::handOverToRunningClient()
{
    instance_ = SingleInstance::claim(SingleInstance::privateFolder());
    if (instance_->role() == SingleInstance::Role::second) {
        qCInfo(lcStartup).noquote() << "mirel_desktop already runs for this user: its window comes forward";
        return true;
    }
    // As the tray's "打开".
    QObject::connect(instance_.get(), &SingleInstance::comeForward, [] { WindowManager::instance().show(); });
    return false;
}

QCoro::Task<void> ProgramSteps::initLocalization()
{
    return Localization::instance().ensureInitialized();
}

QCoro::Task<void> ProgramSteps::initWindowManager()
{
    window_ = new AppWindow;
    WindowManager::instance().attach(window_);
    return WindowManager::instance().ensureInitialized();
}

QCoro::Task<void> ProgramSteps::applyWindowOptions()
{
    return WindowManager::instance().applyStartupOptions();
}

QCoro::Task<void> ProgramSteps::setupNotifications()
{
    return Notifications::setup(QStringLiteral("Mirel"));
}

QCoro::Task<void> ProgramSteps::initSystemTray()
{
    return tray::initSystemTray(0, 1);
}

QCoro::Task<void> ProgramSteps::refreshUserRecord()
{
    return isToken::isTokenInfo();
}

QCoro::Task<void> ProgramSteps::fetchOnlineVersion()
{
    return startService::getOnlineVInfo();
}

QCoro::Task<void> ProgramSteps::initializePlugin()
{
    return homeService::initialize();
}

void ProgramSteps::runApp()
{
    MyApp::build(window_);
}

void ProgramSteps::fail(const QString &)
{
    // The loop may not run yet: ask for the exit once it does.
    QTimer::singleShot(0, [] { QCoreApplication::exit(1); });
}

int ProgramSteps::runEventLoop(QCoro::Task<void> sequence)
{
    sequence_ = std::make_unique<QCoro::Task<void>>(std::move(sequence));
    return QApplication::exec();
}

} // namespace mirel
