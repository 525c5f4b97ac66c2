#pragma once
// Opens a URL (a web address, a mailto link) with the system's default
// handler. Tests replace the handler to see what would have been opened.

#include <QUrl>

#include <functional>

namespace mirel::urlLauncher {

// True when a handler took the URL.
bool launchUrl(const QUrl &url);

using Handler = std::function<bool(const QUrl &)>;
// Replaces the system's handler; an empty function restores it.
void setHandler(Handler handler);

} // namespace mirel::urlLauncher
