#pragma once
// Opens a URL (a web address, a mailto link) with the system's default
// handler. Tests replace the handler to see what would have been opened.

#include "service/seam.h"

#include <QUrl>

#include <functional>

namespace mirel::urlLauncher {

// True when a handler took the URL.
bool launchUrl(const QUrl &url);

using Handler = std::function<bool(const QUrl &)>;
// The handler in force: the system's while empty.
Seam<Handler> &handlerSeam();

} // namespace mirel::urlLauncher
