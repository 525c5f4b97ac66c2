#pragma once
// Limits the capabilities of the calling thread with system calls alone, so
// that it may run between fork and exec or in a signal handler. Capabilities
// are per thread on Linux: every thread has to do this for itself.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace mirel::caps {

inline constexpr std::uint64_t bit(int cap) { return std::uint64_t(1) << cap; }

// The kernel's highest capability number.
inline int lastCapability()
{
    int last = CAP_LAST_CAP;
    const int fd = ::open("/proc/sys/kernel/cap_last_cap", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[16] = {};
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n > 0) {
            int v = 0;
            for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
                v = v * 10 + (buf[i] - '0');
            if (v > 0 && v < 64)
                last = v;
        }
    }
    return last;
}

// Drops from the bounding set whatever `bounding` lacks (so that no exec can
// regain it, root or not), clears the ambient and inheritable sets and keeps
// of the effective and permitted sets only what `kept` holds. lastCap: the
// kernel's highest capability number.
inline bool limitThreadCapabilities(std::uint64_t bounding, std::uint64_t kept, int lastCap)
{
    for (int c = 0; c <= lastCap && c < 64; ++c) {
        if (bounding & bit(c))
            continue;
        if (::prctl(PR_CAPBSET_READ, c, 0, 0, 0) == 1 && ::prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0)
            return false;
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        const auto k = std::uint32_t(kept >> (32 * i));
        data[i].effective &= k;
        data[i].permitted &= k;
        data[i].inheritable = 0;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

} // namespace mirel::caps
