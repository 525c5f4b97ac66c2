/*
 * Runs the tray facility on QSystemTrayIcon. One icon is made at the first initTray and kept for
 * the process, while the context menu is rebuilt whole at every setContextMenu. Icon activations
 * reach the current handler by event name. Every icon change also goes to trayItem, and initTray
 * calls trayItem::takeOver after showing the icon, so a StatusNotifierItem tray gets the untitled
 * item. current() returns the facility set in the seam, and otherwise the QtTray built by the
 * lambda given to inForceOr.
 */
#include "service/trayFacility.h"

#include "service/trayItemWithoutTitle.h"
#include "service/windowManager.h"
#include "widgets/icons.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>

namespace mirel {

namespace {

// These are the names the tray's handler compares; Unknown and any other reason become "unknown".
QString eventName(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Trigger: return QStringLiteral("click");
    case QSystemTrayIcon::Context: return QStringLiteral("right-click");
    case QSystemTrayIcon::DoubleClick: return QStringLiteral("double-click");
    case QSystemTrayIcon::MiddleClick: return QStringLiteral("middle-click");
    default: return QStringLiteral("unknown");
    }
}

// Asset paths are looked up under the resource root, so "assets/img/tray_icon.ico" is read as
// ":/assets/img/tray_icon.ico"; initAssets runs before each lookup.
QIcon iconOf(const QString &path)
{
    initAssets();
    return QIcon(QStringLiteral(":/") + path);
}

class QtTray : public TrayFacility {
public:
    bool isAvailable() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }

    QCoro::Task<void> initTray(QString iconPath) override
    {
        // One icon for the process: making a new one at every build would move
        // it around in the tray host.
        if (!icon_) {
            icon_ = std::make_unique<QSystemTrayIcon>();
            QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                             [this](QSystemTrayIcon::ActivationReason reason) {
                                 // The lambda reads handler_ at each event, so a handler set after
                                 // the icon was made is the one called.
                                 if (handler_)
                                     handler_(eventName(reason));
                             });
        }
        icon_->setToolTip(QString());
        const QIcon icon = iconOf(iconPath);
        // trayItem is given the picture before the tray icon changes, so the bus item it answers
        // for shows the same icon.
        trayItem::setIcon(icon);
        icon_->setIcon(icon);
        icon_->show();
        // After its first success takeOver returns at once, so calling it at every build does no
        // more.
        trayItem::takeOver();
        co_return;
    }

    QCoro::Task<void> setIcon(QString iconPath) override
    {
        // Before the first initTray there is no icon, so the change is dropped, including
        // trayItem's copy.
        if (icon_) {
            const QIcon icon = iconOf(iconPath);
            trayItem::setIcon(icon);
            icon_->setIcon(icon);
        }
        co_return;
    }

    QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items) override
    {
        auto menu = std::make_unique<QMenu>();
        menu->setObjectName(QStringLiteral("trayMenu"));
        for (const TrayMenuItem &item : items) {
            if (item.separator) {
                menu->addSeparator();
                continue;
            }
            QAction *action = menu->addAction(item.label);
            action->setEnabled(item.enabled);
            // Run after the menu has closed, so an action may open it again.
            QObject::connect(action, &QAction::triggered, action, [run = item.action] {
                if (run)
                    QMetaObject::invokeMethod(qApp, run, Qt::QueuedConnection);
            });
        }
        // The icon does not own the menu; menu_ keeps it alive until the next rebuild.
        if (icon_)
            icon_->setContextMenu(menu.get());
        // The old menu may be the one being clicked right now.
        if (menu_)
            menu_.release()->deleteLater();
        menu_ = std::move(menu);
        co_return;
    }

    QCoro::Task<void> setItemLabel(int index, QString label) override
    {
        if (menu_) {
            const QList<QAction *> actions = menu_->actions();
            // menu_->actions() also holds the separators' actions, so index follows the tray's
            // entry positions where separators count; an index out of range is ignored.
            if (index >= 0 && index < actions.size())
                actions[index]->setText(label);
        }
        co_return;
    }

    void popUpContextMenu() override
    {
        // The icon's own right-click handling may have opened it already.
        if (menu_ && !menu_->isVisible())
            menu_->popup(QCursor::pos());
    }

    void setEventHandler(std::function<void(const QString &)> handler) override { handler_ = std::move(handler); }

    void showWindow() override { WindowManager::instance().show(); }

private:
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QMenu> menu_;
    std::function<void(const QString &)> handler_;
};

} // namespace

TrayFacility &TrayFacility::current()
{
    return inForceOr(seam(), []() -> TrayFacility * { return new QtTray; });
}

Seam<TrayFacility *> &TrayFacility::seam()
{
    static Seam<TrayFacility *> s(nullptr);
    return s;
}

} // namespace mirel
