#include "wg_win_plugin.h"

namespace mirel {

namespace {
// Lives as long as the process; nobody owns or frees it.
WireGuardPluginMethodChannel *registered = nullptr;
} // namespace

void WireGuardPlugin::registerWith()
{
    if (!registered)
        registered = new WireGuardPluginMethodChannel;
}

WireGuardPluginMethodChannel *WireGuardPlugin::instance()
{
    return registered;
}

} // namespace mirel
