#pragma once
// Logging categories of the tunnel service. Everything the service body and
// the adapter library say goes through them; the service writes each message
// to its ring log, and QT_LOGGING_RULES can filter them (for example
// "mirel.wgnt.info=false" leaves out wireguard-go's own lines).

#include <QLoggingCategory>

namespace mirel::tunnel {

Q_DECLARE_LOGGING_CATEGORY(lcTunnel)  // "mirel.tunnel": the service body and its network pieces
Q_DECLARE_LOGGING_CATEGORY(lcWgnt)    // "mirel.wgnt": the adapter library (libmirel.so)

} // namespace mirel::tunnel
