#include "OpenBeneath.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <atomic>
#include <cerrno>

namespace kestrune {

namespace {

// Set once openat2 has answered that it cannot be used here; cleared only by tests.
std::atomic<bool> gOpenat2Missing{false};
std::atomic<bool> gOpenat2TurnedOff{false};

}  // namespace

int OpenFolderBeneath(int base, const char* path, int flags) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
    if (!gOpenat2Missing.load(std::memory_order_relaxed) &&
        !gOpenat2TurnedOff.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<unsigned>(flags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, base, path, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // Seccomp filters that do not know the call answer EPERM rather than ENOSYS; E2BIG is a
        // kernel that knows a smaller open_how.
        if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
        gOpenat2Missing.store(true, std::memory_order_relaxed);
    }
#else
    (void)base;
    (void)path;
    (void)flags;
#endif
    errno = ENOSYS;
    return -1;
}

void UseOpenat2ForTests(bool use) {
    gOpenat2TurnedOff.store(!use, std::memory_order_relaxed);
    gOpenat2Missing.store(false, std::memory_order_relaxed);
}

}  // namespace kestrune
