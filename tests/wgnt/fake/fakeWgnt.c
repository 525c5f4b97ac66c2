/* Stand-ins for libmirel.so that tests put beside a copy of the service:
 * the "noiface" build makes adapters whose network interface never shows up;
 * the "partial" build lacks one of the functions. */
#include "mirel_wgnt.h"

#include <errno.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

struct MirelWgAdapter {
    int unused;
};
static struct MirelWgAdapter g_adapter;

EXPORT MirelWgAdapter *WireGuardCreateAdapter(const char *name, const char *type, const uint8_t guid[16])
{
    (void)name; (void)type; (void)guid;
    return &g_adapter;
}
EXPORT void WireGuardCloseAdapter(MirelWgAdapter *a) { (void)a; }
/* An interface index no real interface has. */
EXPORT void WireGuardGetAdapterLUID(MirelWgAdapter *a, MirelWgLuid *luid) { (void)a; *luid = 0x7ffffff0u; }
EXPORT uint32_t WireGuardGetRunningDriverVersion(void) { return 1; }
EXPORT int WireGuardSetAdapterLogging(MirelWgAdapter *a, MirelWgAdapterLogging l) { (void)a; (void)l; return 1; }
EXPORT int WireGuardSetAdapterState(MirelWgAdapter *a, MirelWgAdapterState s) { (void)a; (void)s; return 1; }
EXPORT int WireGuardSetConfiguration(MirelWgAdapter *a, const MirelWgInterfaceConfig *c, uint32_t b)
{
    (void)a; (void)c; (void)b;
    return 1;
}
#ifndef MIREL_FAKE_PARTIAL
EXPORT void WireGuardSetLogger(MirelWgLogger logger) { (void)logger; }
#endif
