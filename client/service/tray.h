#pragma once
// The system tray's entry point. The tray itself comes with its own unit's
// work; for now a build changes nothing.

#include <QCoroTask>

namespace mirel::tray {

// Rebuilds the tray for a connection state (0 not connected, 1 connected);
// the stored record is reloaded only when both arguments are 0.
QCoro::Task<void> initSystemTray(int connectState = 0, int skipReload = 0);

} // namespace mirel::tray
