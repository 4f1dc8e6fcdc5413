/*
 * Reads and adjusts the process's open-file limit and counts the cores it may use.
 * FolderDescriptorBudget derives its figure from SoftOpenFileLimit.
 */
#include "ProcessLimits.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <thread>

namespace kestrune {

void RaiseOpenFileLimit() {
    rlimit limit{};
    // Already at the hard limit, nothing is changed.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    // A refused raise is ignored.
    setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::size_t> SoftOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t FolderDescriptorBudget() {
    constexpr std::size_t kLeast = 4;
    constexpr std::size_t kMost = 1024;
    const std::optional<std::size_t> soft = SoftOpenFileLimit();
    if (!soft) return kMost;
    // A soft limit of 1024 gives 256, one of 8 gives 2 raised to 4, and one of 1048576 gives
    // 262144 cut to 1024.
    return std::clamp(*soft / 4, kLeast, kMost);
}

unsigned UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    // hardware_concurrency may report 0, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace kestrune
