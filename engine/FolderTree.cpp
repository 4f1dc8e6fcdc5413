/*
 * Opens folders below one root descriptor by relative name and keeps a bounded set of them open,
 * least recently used first out, so that each later open starts from the longest kept folder on
 * its way. In write mode, missing folders are created on the way. Each folder made or noted as
 * changed is recorded once per device and inode, with the lines that touched it. The records are
 * synced in a batch when the table fills or when the owner asks, and each line whose sync failed
 * is put in `undurable_` with its errno. SyncDurably and SyncfsReportsWriteErrors are the free
 * helpers that do the syncing.
 */
#include "FolderTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "ExportHooks.h"
#include "OpenBeneath.h"
#include "RelativePath.h"

namespace kestrune {

namespace {

// Up to how many descriptors are fsynced one by one rather than their file systems synced.
constexpr std::size_t kFewToSync = 4;

}  // namespace

// A failed root becomes an invalid descriptor, and its errno is kept for Open to hand back. Both
// limits are raised to at least 1, so the cache and the change table can always hold one entry.
TFolderTree::TFolderTree(TResult<TFd> root, TMode mode, std::size_t keptFolders,
                         std::size_t changedFolders)
    : root_(std::make_shared<const TFd>(root ? std::move(*root) : TFd())),
      rootError_(ErrorOf(root)),
      mode_(mode),
      keptFolders_(std::max<std::size_t>(keptFolders, 1)),
      changedFolders_(std::max<std::size_t>(changedFolders, 1)) {}

// Moves the entry to the front of `ages_`, the most recently used end, by splicing its list node
// in place; returns null when the key is not kept.
TFolderTree::TKept* TFolderTree::Use(const std::string& key) {
    const auto it = kept_.find(key);
    if (it == kept_.end()) return nullptr;
    ages_.splice(ages_.begin(), ages_, it->second.age);
    return &it->second;
}

// When the cache is full, this evicts the least recently used entry that is not a folder on the
// way to `key`. If every entry is on its way, `key` is not kept: it gets a handle of its own and
// `kept` stays false. Example: the limit is 2, the kept entries are "a" and "a/b", and the key is
// "a/b/c"; both are on its way, so nothing is evicted.
TFolderTree::THandle TFolderTree::Keep(std::string key, TFd fd, bool& kept) {
    kept = false;
    if (kept_.size() >= keptFolders_) {
        // A folder on the way to `key` is `key` up to a "/" of it.
        const auto onTheWay = [&](const std::string& folder) {
            // The '/' check keeps "a" from counting as on the way to "ab/c".
            return key.size() > folder.size() && key[folder.size()] == '/' &&
                   key.compare(0, folder.size(), folder) == 0;
        };
        auto oldest = ages_.end();
        while (oldest != ages_.begin()) {
            --oldest;
            if (!onTheWay(**oldest)) break;
        }
        if (oldest == ages_.end() || onTheWay(**oldest))
            return std::make_shared<const TFd>(std::move(fd));
        kept_.erase(**oldest);
        ages_.erase(oldest);
    }
    // A key that is already kept is refreshed and its descriptor replaced; callers still holding
    // the old shared handle keep it open.
    const auto [it, added] = kept_.try_emplace(std::move(key));
    if (added) {
        ages_.push_front(&it->first);
        it->second.age = ages_.begin();
    } else {
        ages_.splice(ages_.begin(), ages_, it->second.age);
    }
    it->second.fd = std::make_shared<const TFd>(std::move(fd));
    kept = true;
    return it->second.fd;
}

TFolder TFolderTree::Opened(std::string key, TFd fd) {
    bool kept = false;
    THandle handle = Keep(std::move(key), std::move(fd), kept);
    // `unkept_` holds the last folder that could not be kept, so its descriptor outlives this
    // call; it is cleared once a folder is kept.
    unkept_ = kept ? nullptr : handle;
    const int raw = handle->Get();
    return {TReach::Opened, raw, 0, std::move(handle)};
}

TFolder TFolderTree::Open(std::string_view relative, std::size_t line) {
    if (!root_->Valid()) return {TReach::Failed, -1, rootError_, nullptr};

    std::string key = PlaceOf(relative);
    // An empty key is the root itself.
    if (key.empty()) return {TReach::Opened, root_->Get(), 0, root_};
    if (const TKept* kept = Use(key)) return {TReach::Opened, kept->fd->Get(), 0, kept->fd};

    // Start from the longest folder on the way already open.
    std::size_t from = 0;  // where the names below it begin in `key`
    int base = root_->Get();
    // Tries the ancestors from the longest down: for "a/b/c" it tries "a/b", then "a". The `end >
    // 0` check stops before an empty name from a leading "/".
    for (std::size_t end = key.rfind('/'); end != std::string::npos && end > 0;
         end = key.rfind('/', end - 1)) {
        if (const TKept* kept = Use(key.substr(0, end))) {
            from = end + 1;
            base = kept->fd->Get();
            break;
        }
    }

    TBeneath how;
    // Reading only needs O_PATH handles; writing needs real folder descriptors, and creates
    // missing folders, each noted as changed for `line`.
    how.flags = how.wayFlags = mode_ == TMode::Read ? O_PATH | O_DIRECTORY : O_RDONLY | O_DIRECTORY;
    how.create = mode_ == TMode::Write;
    how.made = [&](int folder) { NoteChanged(folder, line); };
    // The folders on the way are kept too; one that cannot be kept is held until the next is open.
    THandle unkept;
    how.reached = [&](std::string_view through, TFd folder) {
        bool kept = false;
        THandle handle = Keep(key.substr(0, from + through.size()), std::move(folder), kept);
        const int fd = handle->Get();
        unkept = kept ? nullptr : std::move(handle);
        return fd;
    };
    TResult<TFd> opened = OpenBeneath(base, std::string_view(key).substr(from), how);
    if (opened) return Opened(std::move(key), std::move(*opened));
    // ELOOP from OpenBeneath means a symbolic link on the way.
    if (opened.error().error == ELOOP) return {TReach::ThroughLink, -1, 0, nullptr};
    return {TReach::Failed, -1, opened.error().error, nullptr};
}

void TFolderTree::NoteChanged(int fd, std::size_t line, const struct stat* known) {
    struct stat st;
    if (known != nullptr) {
        st = *known;
    } else if (::fstat(fd, &st) != 0) {
        return;
    }
    // A folder already in the table only gains `line`, and only if it is not already the last line
    // recorded.
    const auto [first, last] = changedByInode_.equal_range(st.st_ino);
    for (auto it = first; it != last; ++it) {
        TChanged& c = changed_[it->second];
        if (c.device == st.st_dev) {
            if (line != kNoLine && (c.lines.empty() || c.lines.back() != line))
                c.lines.push_back(line);
            return;
        }
    }
    if (changed_.size() >= changedFolders_) SyncChanged();
    std::vector<std::size_t> lines;
    if (line != kNoLine) lines.push_back(line);
    // The duplicate keeps the folder open after the cache evicts it. If no descriptor is free, the
    // folder is synced at once instead.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        Synced(lines, SyncDurably({fd})[0]);  // out of descriptors: make it durable now instead
        return;
    }
    changedByInode_.emplace(st.st_ino, changed_.size());
    changed_.push_back({st.st_dev, st.st_ino, TFd(copy), std::move(lines)});
}

std::vector<int> TFolderTree::ChangedFolders() const {
    std::vector<int> fds;
    for (const TChanged& c : changed_) fds.push_back(c.fd.Get());
    return fds;
}

std::vector<dev_t> TFolderTree::ChangedDevices() const {
    std::vector<dev_t> devices;
    for (const TChanged& c : changed_) devices.push_back(c.device);
    return devices;
}

void TFolderTree::Synced(const std::vector<std::size_t>& lines, int error) {
    // A sync result of 0, EBADF or EINVAL is not recorded as a failure.
    if (error == 0 || error == EBADF || error == EINVAL) return;
    for (const std::size_t line : lines) undurable_.push_back({line, error});
}

void TFolderTree::ForgetChanged(const std::vector<int>& errors) {
    // Errors pair with `changed_` by index, in the order ChangedFolders gave them.
    for (std::size_t k = 0; k < changed_.size() && k < errors.size(); ++k)
        Synced(changed_[k].lines, errors[k]);
    changed_.clear();
    changedByInode_.clear();
}

void TFolderTree::SyncChanged() {
    ForgetChanged(SyncDurably(ChangedFolders(), ChangedDevices()));
}

std::vector<int> SyncDurably(const std::vector<int>& fds, const std::vector<dev_t>& devices) {
    // -1 marks a descriptor not yet synced. Above kFewToSync, each file system is synced once with
    // syncfs: six descriptors on two devices take two calls. A descriptor counts as done only if
    // its device's syncfs succeeded; the rest, and any whose fstat failed, fall through to fsync.
    std::vector<int> errors(fds.size(), -1);
    if (fds.size() > kFewToSync) {
        std::vector<std::pair<dev_t, int>> synced;  // each file system's device, its syncfs's errno
        for (std::size_t i = 0; i < fds.size(); ++i) {
            dev_t device = i < devices.size() ? devices[i] : kUnknownDevice;
            if (device == kUnknownDevice) {
                struct stat st;
                if (::fstat(fds[i], &st) != 0) continue;
                device = st.st_dev;
            }
            auto it = std::find_if(synced.begin(), synced.end(),
                                   [&](const auto& d) { return d.first == device; });
            if (it == synced.end()) {
                synced.emplace_back(device, ::syncfs(fds[i]) == 0 ? 0 : errno);
                it = synced.end() - 1;
            }
            if (it->second == 0) errors[i] = 0;
        }
    }
    const auto fsync = ExportHooks().fsync ? ExportHooks().fsync : ::fsync;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (errors[i] < 0) errors[i] = fsync(fds[i]) == 0 ? 0 : errno;
    }
    return errors;
}

bool SyncfsReportsWriteErrors() {
    // Computed once from the kernel release "major.minor": true from 5.8 on, false if the release
    // cannot be read.
    static const bool reports = [] {
        struct utsname system {};
        if (::uname(&system) != 0) return false;
        unsigned major = 0, minor = 0;
        if (std::sscanf(system.release, "%u.%u", &major, &minor) != 2) return false;
        return major > 5 || (major == 5 && minor >= 8);
    }();
    return reports;
}

}  // namespace kestrune
