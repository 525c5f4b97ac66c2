/*
 * Defines both tunnel logging categories, each enabled from info level.
 */
#include "tunnelLogging.h"

namespace mirel::tunnel {

Q_LOGGING_CATEGORY(lcTunnel, "mirel.tunnel", QtInfoMsg)
Q_LOGGING_CATEGORY(lcWgnt, "mirel.wgnt", QtInfoMsg)

} // namespace mirel::tunnel
