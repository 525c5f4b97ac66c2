#include "privileges.h"

#include <sys/capability.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mirel::tunnel {

std::vector<int> keptCapabilities() { return {CAP_NET_ADMIN}; }

bool dropPrivileges(QString *error)
{
    const std::vector<int> keep = keptCapabilities();
    auto fail = [&](const char *what) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(strerror(errno)));
        return false;
    };
    // Children (scripts, resolvconf) run as root too: bound what exec may regain.
    for (int c = 0; c <= CAP_LAST_CAP; ++c) {
        if (std::find(keep.begin(), keep.end(), c) != keep.end())
            continue;
        if (cap_drop_bound(cap_value_t(c)) != 0 && errno != EINVAL)
            return fail("Unable to drop from the bounding set");
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return fail("Unable to clear ambient capabilities");
    cap_t caps = cap_init();
    if (!caps)
        return fail("Unable to allocate capabilities");
    std::vector<cap_value_t> values(keep.begin(), keep.end());
    bool ok = cap_set_flag(caps, CAP_PERMITTED, int(values.size()), values.data(), CAP_SET) == 0 &&
              cap_set_flag(caps, CAP_EFFECTIVE, int(values.size()), values.data(), CAP_SET) == 0;
    if (ok)
        ok = cap_set_proc(caps) == 0;
    cap_free(caps);
    if (!ok)
        return fail("Unable to set capabilities");
    return true;
}

} // namespace mirel::tunnel
