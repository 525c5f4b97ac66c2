#pragma once
// The client's logging categories, one an area; QT_LOGGING_RULES filters them
// ("mirel.client.*=false" silences the areas' diagnostics; the connect road's
// steps are "mirel.connect", outside that tree, so "mirel.*=false" is the
// rule that silences every one).
//
// The lines the product prints word for word ("initialize success",
// "failed to initialize: …", "ping err", "selectedLine: …", "Connect success",
// "Win Connect Fail", "Disconnect success", "Win Disconnect Fail", a line
// server's error text, "Sign in with Apple is not available on this platform",
// the web view's refusal as root) stay on Qt's default category: the default
// message pattern puts a category's name in front of its lines.

#include <QLoggingCategory>

namespace mirel {

Q_DECLARE_LOGGING_CATEGORY(lcStartup)  // "mirel.client.startup": start-up and the program's modes
Q_DECLARE_LOGGING_CATEGORY(lcRouter)   // "mirel.client.router": routes that do not resolve
Q_DECLARE_LOGGING_CATEGORY(lcStorage)  // "mirel.client.storage": the preferences store
Q_DECLARE_LOGGING_CATEGORY(lcTray)     // "mirel.client.tray": the system tray
Q_DECLARE_LOGGING_CATEGORY(lcWebView)  // "mirel.client.webview": web-view windows and their module
Q_DECLARE_LOGGING_CATEGORY(lcHome)     // "mirel.client.home": the home screen
// "mirel.connect": the steps of the connect road at debug level (off unless
// asked for), so that a benchmark can time what the user waits for.
Q_DECLARE_LOGGING_CATEGORY(lcConnect)

} // namespace mirel
