#pragma once
// What the tray unit needs of the desktop's notification area: one icon with
// a context menu of labelled items and separators, its icon events by name
// ("click", "right-click", others ignored by the tray), and the way back to
// the application window. The program uses QSystemTrayIcon; tests record.

#include "service/seam.h"

#include <QList>
#include <QString>
#include <QCoroTask>

#include <functional>

namespace mirel {

struct TrayMenuItem {
    QString label;        // empty for a separator
    bool enabled = true;
    bool separator = false;
    std::function<void()> action;

    static TrayMenuItem item(QString label, bool enabled, std::function<void()> action)
    {
        return {std::move(label), enabled, false, std::move(action)};
    }
    static TrayMenuItem line() { return {QString(), true, true, {}}; }
};

class TrayFacility {
public:
    virtual ~TrayFacility() = default;

    // Whether the desktop shows tray icons at all (a tray host is running).
    virtual bool isAvailable() const = 0;
    // Sets the tray up anew with this icon, no title and no tooltip.
    virtual QCoro::Task<void> initTray(QString iconPath) = 0;
    virtual QCoro::Task<void> setIcon(QString iconPath) = 0;
    // Replaces the tray's context menu.
    virtual QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items) = 0;
    // Relabels item index of the current menu (separators count).
    virtual QCoro::Task<void> setItemLabel(int index, QString label) = 0;
    virtual void popUpContextMenu() = 0;
    // Replaces the handler of icon events.
    virtual void setEventHandler(std::function<void(const QString &event)> handler) = 0;
    virtual void showWindow() = 0;

    // The facility in use: QSystemTrayIcon unless a test's is (not owned).
    static TrayFacility &current();
    static Seam<TrayFacility *> &seam();
};

} // namespace mirel
