#pragma once
// The home screen's and the tray's start/stop state. The numbers are the ones
// stored, compared and printed at the edges, so they stay fixed.

namespace mirel {

enum class ConnectionState : int {
    disconnected = 0,
    connected = 1,
    connecting = 3,
};

constexpr int stateCode(ConnectionState state)
{
    return static_cast<int>(state);
}

// Any number is kept as it is; one that names no state matches none.
constexpr ConnectionState connectionState(int code)
{
    return static_cast<ConnectionState>(code);
}

} // namespace mirel
