#include "service/tray.h"

namespace mirel::tray {

QCoro::Task<void> initSystemTray(int connectState, int skipReload)
{
    (void)connectState;
    (void)skipReload;
    co_return;
}

} // namespace mirel::tray
