/*
 * Defines the plugin's log category, with debug messages off by default.
 */
#include "pluginLogging.h"

namespace mirel::wgnative {
Q_LOGGING_CATEGORY(lcPlugin, "mirel.plugin", QtInfoMsg)
} // namespace mirel::wgnative
