#include "ProcessLimits.h"

#include <sys/resource.h>

#include <algorithm>

namespace kestrune {

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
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
    return std::clamp(*soft / 4, kLeast, kMost);
}

}  // namespace kestrune
