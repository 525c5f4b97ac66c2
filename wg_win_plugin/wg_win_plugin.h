#pragma once
// The WireGuard plugin's static facade: one registered instance per process.

#include "wg_win_plugin_method_channel.h"

namespace mirel {

class WireGuardPlugin {
public:
    WireGuardPlugin() = delete;

    // Makes the registered instance unless one exists.
    static void registerWith();
    // The registered instance, or nullptr before the first registerWith.
    static WireGuardPluginMethodChannel *instance();
};

} // namespace mirel
