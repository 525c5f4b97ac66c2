#include "service/urlLauncher.h"

#include <QDesktopServices>

namespace mirel::urlLauncher {

namespace {
Handler &handlerSlot()
{
    static Handler h;
    return h;
}
} // namespace

bool launchUrl(const QUrl &url)
{
    if (handlerSlot())
        return handlerSlot()(url);
    return QDesktopServices::openUrl(url);
}

void setHandler(Handler handler)
{
    handlerSlot() = std::move(handler);
}

} // namespace mirel::urlLauncher
