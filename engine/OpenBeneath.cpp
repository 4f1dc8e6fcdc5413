#include "OpenBeneath.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>

#include "RelativePath.h"

namespace kestrune {

namespace {

// Set once openat2 has answered that it cannot be used here; cleared only by tests.
std::atomic<bool> gOpenat2Missing{false};
std::atomic<bool> gOpenat2TurnedOff{false};

constexpr int kAdded = O_NOFOLLOW | O_CLOEXEC;

// Opens `path` below `base` in one call through openat2; -1 with errno set on failure, ENOSYS
// where openat2 cannot be used.
int OpenInOneCall(int base, const char* path, int flags) {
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

// Why `name` in `folder` could not be opened with `error`: ELOOP for a link, which O_NOFOLLOW
// answers with ELOOP or, with O_DIRECTORY, ENOTDIR; else `error` itself.
int Refusal(int folder, const char* name, int error) {
    struct stat st;
    if ((error == ENOTDIR || error == ELOOP) &&
        ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return ELOOP;
    }
    return error;
}

// The folder on the way, handed to the caller to hold or held here, and the descriptor to go on
// from.
int Reached(const TBeneath& how, std::string_view through, TFd folder, TFd& held) {
    if (how.reached) return how.reached(through, std::move(folder));
    held = std::move(folder);
    return held.Get();
}

}  // namespace

TResult<TFd> OpenBeneath(int base, std::string_view relative, const TBeneath& how) {
    if (relative.starts_with('/') || ClimbsOut(relative)) return Errno(EXDEV);
    // Names as openat2 reads them, so that both ways open the same.
    std::string place;
    if (FirstFault(relative) != TComponentKind::Name) relative = place = PlaceOf(relative);
    if (relative.empty()) return Errno(ENOENT);

    TFd held;  // the folder on the way that `at` is, when the caller does not hold it
    int at = base;
    std::size_t done = 0;  // the names before this offset of `relative` are open as `at`
    std::string path;

    // As many names a call as fit in a path. One name alone is opened below, as cheaply and as
    // safely.
    while (relative.find('/', done) != std::string_view::npos) {
        const std::string_view rest = relative.substr(done);
        std::size_t end = rest.size();
        if (end >= PATH_MAX) {
            end = rest.rfind('/', PATH_MAX - 1);
            if (end == std::string_view::npos) break;  // a first name too long for a path
        }
        const bool last = end == rest.size();
        path.assign(rest.substr(0, end));
        TFd opened(OpenInOneCall(at, path.c_str(), (last ? how.flags : how.wayFlags) | kAdded));
        if (!opened.Valid()) break;  // name by name from here tells why, or gets there another way
        if (last) return opened;
        at = Reached(how, relative.substr(0, done + end), std::move(opened), held);
        done += end + 1;
    }

    // Name by name.
    bool made = false;  // `at` was made just now, so it holds nothing yet
    for (auto it = Components(relative.substr(done)).begin(); it != std::default_sentinel;) {
        const std::string_view part = *it;
        const bool last = ++it == std::default_sentinel;
        path.assign(part);
        const int flags = (last ? how.flags : how.wayFlags) | kAdded;
        int fd = -1;
        errno = ENOENT;
        if (!made) fd = ::openat(at, path.c_str(), flags);
        made = false;
        if (fd < 0 && errno == ENOENT && how.create) {
            if (::mkdirat(at, path.c_str(), 0777) == 0) {
                if (how.made) how.made(at);
                made = true;
            } else if (errno != EEXIST) {
                return Errno(errno);
            }
            fd = ::openat(at, path.c_str(), flags);
            made = made && fd >= 0;
        }
        if (fd < 0 && errno == EACCES && how.create)
            fd = ::openat(at, path.c_str(), O_PATH | O_DIRECTORY | kAdded);
        if (fd < 0) return Errno(Refusal(at, path.c_str(), errno));
        if (last) return TFd(fd);
        at = Reached(how, Through(relative, part), TFd(fd), held);
    }
    return Errno(ENOENT);  // not reached: the loop returns at the last name
}

void UseOpenat2ForTests(bool use) {
    gOpenat2TurnedOff.store(!use, std::memory_order_relaxed);
    gOpenat2Missing.store(false, std::memory_order_relaxed);
}

}  // namespace kestrune
