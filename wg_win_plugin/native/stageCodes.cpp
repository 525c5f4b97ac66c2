/*
 * Maps a service state to its stage code. Stopped, and any value other than the three running-side
 * states, reads as "disconnected".
 */
#include "stageCodes.h"

namespace mirel::wgnative {

QString stageCodeFor(scm::State state)
{
    switch (state) {
    case scm::State::StartPending: return QStringLiteral("connecting");
    case scm::State::Running: return QStringLiteral("connected");
    case scm::State::StopPending: return QStringLiteral("disconnecting");
    case scm::State::Stopped: break;
    }
    return QStringLiteral("disconnected");
}

} // namespace mirel::wgnative
