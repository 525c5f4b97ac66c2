#include "setupEventLog.h"

namespace mirel {

std::unique_ptr<eventlog::EventLog> setupEventLog(const QString &name)
{
    constexpr std::uint32_t errorWarningInformation = 7;
    try {
        eventlog::installAsEventCreate(name, errorWarningInformation);
    } catch (const eventlog::AlreadyExists &) {
        // Registered by an earlier start; its values are left as they are.
    }
    return eventlog::EventLog::open(name);
}

} // namespace mirel
