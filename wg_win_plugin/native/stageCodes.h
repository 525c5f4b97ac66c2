#pragma once
// How the tunnel service's states read as stage codes.

#include "scmTypes.h"

#include <QString>

namespace mirel::wgnative {

// The stage code a service state reads as.
QString stageCodeFor(scm::State state);

} // namespace mirel::wgnative
