/*
 * Defines "mirel.connect"; its debug messages stay off unless enabled.
 */
#include "pages/home/connectLogging.h"

namespace mirel {
Q_LOGGING_CATEGORY(lcConnect, "mirel.connect", QtInfoMsg)
} // namespace mirel
