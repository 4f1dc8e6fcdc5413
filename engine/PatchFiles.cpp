/*
 * File operations shared by apply and undo, each on one name inside an already open folder. Owners
 * are given only when the process runs as root, with owner and group names looked up through one
 * cache shared across calls. Set-id bits are dropped wherever the owner was not given. LinkOrCopy
 * makes a new name as a hard link, or else as a copy that CopyFileInto writes under a temporary
 * name and renames into place. RemoveTree deletes depth-first without following links.
 */
#include "PatchFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "Fd.h"
#include "TemporaryName.h"
#include "WriteAll.h"

namespace kestrune {

namespace {

// Cleared from a mode wherever the owner could not be given.
constexpr std::uint32_t kSetIdBits = S_ISUID | S_ISGID;

// The ids of the owners and groups an archive names, looked up once each: a patch names the same
// few for every file, and each look-up reads the system's databases again.
template <typename TId>
std::optional<TId> Cached(const std::string& name,
                          std::optional<TId> (*lookUp)(const std::string&)) {
    // Function-local statics: one map and mutex per id type, so calls from any thread share it. A
    // failed lookup is stored too, as nothing, so an unknown name is asked only once.
    static std::mutex mutex;
    static std::map<std::string, std::optional<TId>> known;
    const std::lock_guard lock(mutex);
    const auto it = known.find(name);
    if (it != known.end()) return it->second;
    return known.emplace(name, lookUp(name)).first->second;
}

std::optional<uid_t> LookUpUser(const std::string& name) {
    // A fixed 16 KiB buffer: an entry too big for it makes getpwnam_r fail, and that is treated as
    // an unknown name.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->pw_uid;
}

std::optional<gid_t> LookUpGroup(const std::string& name) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

std::optional<uid_t> UserNamed(const std::string& name) {
    // An empty name means none, and the caller falls back to the number.
    if (name.empty()) return std::nullopt;
    return Cached<uid_t>(name, LookUpUser);
}

std::optional<gid_t> GroupNamed(const std::string& name) {
    if (name.empty()) return std::nullopt;
    return Cached<gid_t>(name, LookUpGroup);
}

// Paired with FlagsFor: an empty name with AT_EMPTY_PATH makes the *at call act on the folder
// descriptor itself.
const char* NameOrSelf(const std::string& name) {
    return name.empty() ? "" : name.c_str();
}

int FlagsFor(const std::string& name) {
    return name.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
}

// A copy of the file `from` (open) as a new file `to` in `toFolder`, under a temporary name first.
TResult<void> CopyFileInto(int from, const struct stat& st, int toFolder, const std::string& to) {
    std::string temporary;
    TFd out;
    // Tries up to 100 fresh temporary names. O_EXCL makes a taken name fail with EEXIST and be
    // retried; any other error ends the copy at once.
    for (int attempt = 0; attempt < 100 && !out.Valid(); ++attempt) {
        temporary = TemporaryName(".kestrune-");
        out = TFd(
            ::openat(toFolder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out.Valid() && errno != EEXIST) return Errno(errno);
    }
    if (!out.Valid()) return Errno(EEXIST);
    // Every failure after creation removes the temporary, so no partial copy is left behind.
    const auto fail = [&](int error) -> TResult<void> {
        ::unlinkat(toFolder, temporary.c_str(), 0);
        return Errno(error);
    };
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        if (n == 0) break;
        if (TResult<void> w = WriteAll(out.Get(), buffer, static_cast<std::size_t>(n)); !w)
            return fail(w.error().error);
    }
    // A failed chown is ignored. The mode is set after it because a chown can clear the set-id
    // bits.
    if (CanKeepOwners()) (void)::fchown(out.Get(), st.st_uid, st.st_gid);
    std::uint32_t mode = st.st_mode & 07777;
    if (!CanKeepOwners()) mode &= ~kSetIdBits;
    if (::fchmod(out.Get(), mode) != 0) return fail(errno);
    // Set after the last write, so the copied last-write time is not overwritten by the writing.
    const std::timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.Get(), times) != 0) return fail(errno);
    out.Reset();
    // Only a finished copy reaches the name `to`, replacing whatever file stood there.
    if (::renameat(toFolder, temporary.c_str(), toFolder, to.c_str()) != 0) return fail(errno);
    return {};
}

}  // namespace

// Judged by the effective user id alone.
bool CanKeepOwners() {
    return ::geteuid() == 0;
}

TResult<void> SetOwnerAndMode(int folder, const std::string& name, std::uint32_t mode,
                              const std::string& owner, const std::string& group, std::uint32_t uid,
                              std::uint32_t gid) {
    bool owned = false;
    if (CanKeepOwners()) {
        const uid_t user = UserNamed(owner).value_or(uid);
        const gid_t grp = GroupNamed(group).value_or(gid);
        // A failed chown leaves `owned` false, so the set-id bits are dropped below.
        owned = ::fchownat(folder, NameOrSelf(name), user, grp, FlagsFor(name)) == 0;
    }
    // fchmodat here would follow the link, so a link stops once its owner is set.
    if (S_ISLNK(mode)) return {};
    std::uint32_t bits = mode & 07777;
    if (!owned) bits &= ~kSetIdBits;
    const int done =
        name.empty() ? ::fchmod(folder, bits) : ::fchmodat(folder, name.c_str(), bits, 0);
    if (done != 0) return Errno(errno);
    return {};
}

TResult<void> SetTimes(int folder, const std::string& name, const std::timespec& lastWrite,
                       const std::optional<std::timespec>& lastAccess) {
    // With no access time given, both times are set to lastWrite.
    const std::timespec times[2] = {lastAccess.value_or(lastWrite), lastWrite};
    const int done = name.empty() ? ::futimens(folder, times)
                                  : ::utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (done != 0) return Errno(errno);
    return {};
}

TResult<void> LinkOrCopy(int fromFolder, const std::string& from, int toFolder,
                         const std::string& to) {
    // If the name is taken, it is unlinked and the link is tried once more. unlinkat without
    // AT_REMOVEDIR fails on a folder, so a folder at `to` is never replaced.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) == 0) return {};
        if (errno != EEXIST) break;
        if (::unlinkat(toFolder, to.c_str(), 0) != 0 && errno != ENOENT) return Errno(errno);
    }
    // Only cross-device, not-permitted or too-many-links failures fall back to a copy; any other
    // link error is returned.
    if (errno != EXDEV && errno != EPERM && errno != EMLINK) return Errno(errno);
    struct stat st {};
    if (::fstatat(fromFolder, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno(errno);
    // A link is made again from its read target rather than copied, with its owner and times set
    // on a best-effort basis.
    if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t n = ::readlinkat(fromFolder, from.c_str(), target.data(), target.size());
        if (n < 0) return Errno(errno);
        target.resize(static_cast<std::size_t>(n));
        ::unlinkat(toFolder, to.c_str(), 0);
        if (::symlinkat(target.c_str(), toFolder, to.c_str()) != 0) return Errno(errno);
        if (CanKeepOwners())
            (void)::fchownat(toFolder, to.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
        const std::timespec times[2] = {st.st_atim, st.st_mtim};
        (void)::utimensat(toFolder, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return {};
    }
    // Any other type that is not a regular file cannot be copied, so a cross-device error is
    // reported.
    if (!S_ISREG(st.st_mode)) return Errno(EXDEV);
    const TFd file(
        ::openat(fromFolder, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.Valid()) return Errno(errno);
    return CopyFileInto(file.Get(), st, toFolder, to);
}

TResult<void> RemoveTree(int folder, const std::string& name) {
    // Without AT_REMOVEDIR, anything but a folder is removed here; EISDIR, or EPERM, which some
    // systems give for a folder, leads to the recursive branch.
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) return Errno(errno);
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Errno(errno);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return Errno(errno);
    }
    // All names are read before any is removed, so removals do not disturb readdir.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view entry = e->d_name;
        if (entry != "." && entry != "..") names.emplace_back(entry);
    }
    int error = 0;
    // Goes on past failures and keeps the first error, so as much as possible is removed; the
    // folder itself is removed only if every entry below it was.
    for (const std::string& entry : names) {
        if (TResult<void> removed = RemoveTree(::dirfd(dir), entry); !removed && error == 0)
            error = removed.error().error;
    }
    ::closedir(dir);
    if (error != 0) return Errno(error);
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Errno(errno);
    return {};
}

TResult<void> SyncFileSystem(int fd) {
    if (::syncfs(fd) != 0) return Errno(errno);
    return {};
}

}  // namespace kestrune
