#pragma once
// Names of a tunnel as the tunnel service expects them.

#include "scmTypes.h"

#include <QString>

namespace mirel::wgnative {

// 1 to 32 of [a-zA-Z0-9_=+.-], and no reserved device name (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9 in any case), neither whole nor before its last ".".
bool isValidTunnelName(const QString &name);

// "MIREL$" followed by the tunnel name.
QString serviceNameFor(const QString &tunnel);

// "<tunnel>.conf.dpapi".
QString configFileNameFor(const QString &tunnel);

// The stage code a service state reads as.
QString stageCodeFor(scm::State state);

} // namespace mirel::wgnative
