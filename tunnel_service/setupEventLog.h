#pragma once
#include "eventLog.h"

#include <memory>

namespace mirel {

// Registers the program as an event source (an existing registration counts
// as done) and opens it for reporting; throws with the reason otherwise.
std::unique_ptr<eventlog::EventLog> setupEventLog(const QString &name);

} // namespace mirel
