#include "tunnelLogging.h"

namespace mirel::tunnel {

Q_LOGGING_CATEGORY(lcTunnel, "mirel.tunnel")
Q_LOGGING_CATEGORY(lcWgnt, "mirel.wgnt")

} // namespace mirel::tunnel
