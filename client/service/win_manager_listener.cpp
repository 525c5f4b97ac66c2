#include "service/win_manager_listener.h"

#include "service/trayFacility.h"
#include "service/windowManager.h"

#include <QPointer>
#include <QVBoxLayout>

namespace mirel {

namespace {
const QString kHandlerOwner = QStringLiteral("winManagerListener.closeHandler");

// The close handler's owner, a child of the manager it is registered with:
// a manager has the handler once, and a new manager starts without it.
QObject *handlerOwner(WindowManager &wm)
{
    return wm.findChild<QObject *>(kHandlerOwner, Qt::FindDirectChildrenOnly);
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

    WindowManager &wm = WindowManager::instance();
    if (!handlerOwner(wm)) {
        // Tied to the manager, not to this page: it outlives every shell page.
        auto *owner = new QObject(&wm);
        owner->setObjectName(kHandlerOwner);
        wm.addCloseListener(owner, &WinManagerListener::onWindowClose);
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
    return handlerOwner(WindowManager::instance()) != nullptr;
}

} // namespace mirel
