#include "service/clientLogging.h"

namespace mirel {

// Info lines stay on by default, as the bare ones before them were.
Q_LOGGING_CATEGORY(lcStartup, "mirel.client.startup", QtInfoMsg)
Q_LOGGING_CATEGORY(lcRouter, "mirel.client.router", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStorage, "mirel.client.storage", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTray, "mirel.client.tray", QtInfoMsg)
Q_LOGGING_CATEGORY(lcWebView, "mirel.client.webview", QtInfoMsg)
Q_LOGGING_CATEGORY(lcHome, "mirel.client.home", QtInfoMsg)
Q_LOGGING_CATEGORY(lcConnect, "mirel.connect", QtInfoMsg)

} // namespace mirel
