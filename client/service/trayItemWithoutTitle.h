#pragma once
// On desktops whose tray speaks StatusNotifierItem over D-Bus, QSystemTrayIcon
// puts an item on the bus whose Title is the application's name, which it
// cannot leave empty. This unit answers the item's interface in its place:
// no title and no tooltip; icon, menu, status and clicks as Qt has them.

class QIcon;

namespace mirel::trayItem {

// Called after the tray icon has been shown: takes the item's interface over
// when Qt put an item on the bus (nothing happens on other trays). Once per icon.
void takeOver();
// The icon the item shows; called before the tray icon itself changes.
void setIcon(const QIcon &icon);

} // namespace mirel::trayItem
