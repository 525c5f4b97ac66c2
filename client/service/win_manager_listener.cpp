#include "service/win_manager_listener.h"

#include "service/trayFacility.h"
#include "service/windowManager.h"

#include <QPointer>
#include <QVBoxLayout>

namespace mirel {

namespace {
bool &registered()
{
    static bool r = false;
    return r;
}

QCoro::Task<void> preventCloseThenRebuild(QPointer<QWidget> self)
{
    co_await WindowManager::instance().setPreventClose(true);
    if (self)
        self->update();
}
} // namespace

WinManagerListener::WinManagerListener(QWidget *page, QWidget *parent) : QWidget(parent), page_(page)
{
    setObjectName(QStringLiteral("winManagerListener"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);

    if (!registered()) {
        registered() = true;
        // Tied to the manager, not to this page: it outlives every shell page.
        WindowManager::instance().addCloseListener(&WindowManager::instance(), &WinManagerListener::onWindowClose);
    }
    preventCloseThenRebuild(this);
}

void WinManagerListener::onWindowClose()
{
    WindowManager &wm = WindowManager::instance();
    if (!wm.preventClose())
        return;
    // Without a tray host a hidden window could never be shown again, and
    // the program could not be quit: it stays in the taskbar instead.
    if (TrayFacility::current().isAvailable())
        wm.hide();
    else
        wm.minimize();
}

bool WinManagerListener::closeHandlerRegistered()
{
    return registered();
}

void WinManagerListener::resetForTest()
{
    registered() = false;
}

} // namespace mirel
