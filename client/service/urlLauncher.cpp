/*
 * Sends a URL to the test's handler when one is set, otherwise to QDesktopServices::openUrl.
 */
#include "service/urlLauncher.h"

#include <QDesktopServices>

namespace mirel::urlLauncher {

bool launchUrl(const QUrl &url)
{
    if (const Handler &h = handlerSeam().get())
        return h(url);
    return QDesktopServices::openUrl(url);
}

Seam<Handler> &handlerSeam()
{
    static Seam<Handler> s;
    return s;
}

} // namespace mirel::urlLauncher
