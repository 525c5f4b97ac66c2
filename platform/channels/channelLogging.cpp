/*
 * Defines the channel log category, which reports info messages and above by default.
 */
#include "channelLogging.h"

namespace mirel::channels {
Q_LOGGING_CATEGORY(lcChannels, "mirel.channels", QtInfoMsg)
} // namespace mirel::channels
