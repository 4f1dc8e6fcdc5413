/*
 * Compares each path a patch manifest names against what the folder below a root holds now, and
 * writes nothing. CheckPatch first holds the names to CheckNames's rules, with case folding judged
 * by FoldsCase on the root. It then walks the entries in manifest order through a TFolderTree,
 * looking at each last name with Look, and queues files whose size matches an expected state for a
 * digest. Those files are read together once the walk ends. Holds then sets each path's before and
 * after flags, which Applied, Pristine and Conflicts sum up, and the export tick can stop the
 * check at each stage.
 */
#include "PatchCheck.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "CaseFold.h"
#include "Digest.h"
#include "FolderTree.h"
#include "OpenBeneath.h"
#include "RelativePath.h"
#include "Ticker.h"

namespace kestrune {

namespace {

constexpr std::size_t kKeptFolders = 64;

// Keeps only the file-type bits, so a regular file with any permissions compares equal to S_IFREG.
std::uint32_t TypeOf(std::uint32_t mode) {
    return mode & S_IFMT;
}

// The state an entry's folder-or-not type names, for a name below it.
bool PlacesFolder(const TPatchEntry& entry) {
    // A removal has no after state, so it never places a folder, even where its before state was
    // one.
    return entry.after && TypeOf(entry.after->mode) == S_IFDIR;
}

// An added entry or a new folder expects nothing before the patch, whatever its before field
// holds; other actions use before as given.
std::optional<TPatchState> BeforeOf(const TPatchEntry& entry) {
    return entry.action == TPatchAction::Add || entry.action == TPatchAction::Folder ? std::nullopt
                                                                                     : entry.before;
}

// A removal expects nothing after the patch, so Holds then wants the path Absent.
std::optional<TPatchState> AfterOf(const TPatchEntry& entry) {
    return entry.action == TPatchAction::Remove ? std::nullopt : entry.after;
}

// Seconds and nanoseconds must both match exactly; no tolerance is allowed.
bool SameTime(const std::timespec& a, const std::timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What `name` holds in `folder` (lstat), its link's target too.
TFound Look(int folder, const std::string& last) {
    TFound found;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW reports a link at the last name as the link itself. ENOENT or ENOTDIR, a
    // missing name or a file standing where a folder was needed on the way, leaves the kind Absent
    // with error 0; any other error makes it Unreadable.
    if (::fstatat(folder, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            found.kind = TFoundKind::Unreadable;
            found.error = errno;
        }
        return found;
    }
    found.mode = st.st_mode;
    found.uid = st.st_uid;
    found.gid = st.st_gid;
    found.size = static_cast<std::uint64_t>(st.st_size);
    found.lastWrite = st.st_mtim;
    switch (st.st_mode & S_IFMT) {
        case S_IFREG:
            found.kind = TFoundKind::File;
            break;
        case S_IFDIR:
            found.kind = TFoundKind::Folder;
            break;
        case S_IFLNK: {
            found.kind = TFoundKind::Link;
            // A link's st_size is its target's length, and one spare byte is allowed: for a 7-byte
            // target, 8 bytes are offered, readlinkat returns 7 and the string is cut to 7.
            std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
            const ssize_t n = ::readlinkat(folder, last.c_str(), target.data(), target.size());
            if (n < 0) {
                found.kind = TFoundKind::Unreadable;
                found.error = errno;
            } else {
                target.resize(static_cast<std::size_t>(n));
                found.linkTarget = std::move(target);
            }
            break;
        }
        default:
            // Holds matches this kind against no state at all, absence included.
            found.kind = TFoundKind::Other;
    }
    return found;
}

// Whether a file of `size` bytes could hold `state` and so must be read for its digest.
bool WantsDigest(const std::optional<TPatchState>& state, std::uint64_t size) {
    // A size mismatch already fails Holds, so reading would be wasted: a state of 100 bytes never
    // has a 99-byte file read.
    return state && TypeOf(state->mode) == S_IFREG && state->digest && state->size == size;
}

}  // namespace

// False on a name fault, since no paths were looked at; otherwise each path needs its after flag,
// so a manifest with no entries passes.
bool TPatchCheck::Applied() const {
    if (fault) return false;
    for (const TPathCheck& path : paths)
        if (!path.after) return false;
    return true;
}

// The same test on the before flags; a path the patch leaves as it was can pass both this and
// Applied.
bool TPatchCheck::Pristine() const {
    if (fault) return false;
    for (const TPathCheck& path : paths)
        if (!path.before) return false;
    return true;
}

// A path with both flags set is not a conflict; only one with neither is.
std::vector<std::size_t> TPatchCheck::Conflicts() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (!paths[i].before && !paths[i].after) out.push_back(i);
    return out;
}

// Only one trailing slash is taken off: "a/b/" gives "a/b", so a folder entry and a file entry at
// one place meet in the duplicate checks.
std::string_view PlaceOfEntry(const TPatchEntry& entry) {
    std::string_view name = entry.name;
    if (name.ends_with('/')) name.remove_suffix(1);
    return name;
}

// The first test is the folder's own casefold flag, with a failed ioctl counted as no flag. The
// second is the file system type from statfs, and a failed statfs counts as not folding.
bool FoldsCase(int fd) {
    int flags = 0;
    constexpr int kCasefold = 0x40000000;  // FS_CASEFOLD_FL, missing from older headers
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & kCasefold) != 0) return true;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x4d44:      // vfat, msdos
        case 0x2011BAB0:  // exFAT
        case 0x7366746e:  // NTFS (ntfs3)
        case 0x5346544e:  // NTFS (ntfs-3g through FUSE reports its own; the kernel's old driver)
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
            return true;
        default:
            return false;
    }
}

// With no state, only absence matches. A file must first match in size. With a digest, the digests
// decide, and a file whose digest was never worked out fails. Without one, the last-write time
// decides where the state has one, else the size alone does. An empty expected link target accepts
// any target.
bool Holds(const TFound& found, const std::optional<TPatchState>& state) {
    if (!state) return found.kind == TFoundKind::Absent;
    switch (TypeOf(state->mode)) {
        case S_IFREG:
            if (found.kind != TFoundKind::File || found.size != state->size) return false;
            if (state->digest) return found.digest == state->digest;
            return !state->lastWrite || SameTime(found.lastWrite, *state->lastWrite);
        case S_IFLNK:
            return found.kind == TFoundKind::Link &&
                   (state->linkTarget.empty() || found.linkTarget == state->linkTarget);
        case S_IFDIR:
            return found.kind == TFoundKind::Folder;
        default:
            return false;
    }
}

// The first loop returns the first fault in manifest order. The second needs every name in `seen`,
// so it runs only after the first loop finishes.
std::optional<TNameFault> CheckNames(const TPatchManifest& manifest, bool foldsCase) {
    std::unordered_map<std::string_view, std::size_t> seen;
    std::unordered_map<std::string, std::size_t> folded;
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        const TPatchEntry& entry = manifest.entries[i];
        const std::string_view place = PlaceOfEntry(entry);
        // Refuses an empty or absolute place, one with a component FirstFault does not report as a
        // plain name, and one holding a NUL byte, which no system call could be given.
        if (place.empty() || place.starts_with('/') || FirstFault(place) != TComponentKind::Name ||
            place.find('\0') != std::string_view::npos)
            return TNameFault{TNameFaultKind::NotBelow, i, {}};
        // The first component, or the whole place when it has no slash: "x/y" gives "x".
        const std::string_view top = place.substr(0, place.find('/'));
        if (top == kApplyFolderName || top == kPatchManifestName)
            return TNameFault{TNameFaultKind::Reserved, i, {}};
        // try_emplace keeps the earlier index, so the fault names the earlier entry as `other`.
        if (const auto [it, added] = seen.try_emplace(place, i); !added)
            return TNameFault{TNameFaultKind::Twice, i, manifest.entries[it->second].name};
        if (foldsCase) {
            // Keyed by UpperCase of the place, so places with one key clash only where the file
            // system folds case.
            if (const auto [it, added] = folded.try_emplace(UpperCase(place), i); !added)
                return TNameFault{TNameFaultKind::CaseClash, i, manifest.entries[it->second].name};
        }
    }
    // A name placed below an entry that the patch leaves as a link or a file would be placed
    // through it (what the patch removes there goes before the file takes the folder's place).
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        // An entry the patch removes places nothing, so nothing below it is checked here.
        if (!AfterOf(manifest.entries[i])) continue;
        const std::string_view place = PlaceOfEntry(manifest.entries[i]);
        // Walks each prefix from the top: for "a/b/c" that is "a", then "a/b", and the loop stops
        // at "a/b/c", the place itself.
        for (const std::string_view part : Components(place)) {
            const std::string_view through = Through(place, part);
            if (through.size() == place.size()) break;
            const auto it = seen.find(through);
            if (it == seen.end()) continue;
            const TPatchEntry& above = manifest.entries[it->second];
            // An above entry that the patch removes is passed over, as is one it leaves as a
            // folder; any other after state is a link or file on the way.
            if (AfterOf(above) && !PlacesFolder(above))
                return TNameFault{TNameFaultKind::BelowPatchLink, i, above.name};
        }
    }
    return std::nullopt;
}

TPatchCheck CheckPatch(const std::string& root, const TPatchManifest& manifest,
                       const TExportTick& tick) {
    TPatchCheck check;
    const std::size_t n = manifest.entries.size();
    TResult<TFd> rootFd = OpenBeneath(AT_FDCWD, root, {});
    if (!rootFd) {
        // The folder named on the command line may be reached through links; only what lies
        // below it may not.
        TFd plain(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (plain.Valid()) rootFd = std::move(plain);
    }
    // Neither open worked: every path is marked Unreadable with OpenBeneath's error, and no names
    // are checked.
    if (!rootFd) {
        check.paths.assign(n, {});
        for (TPathCheck& path : check.paths) {
            path.found.kind = TFoundKind::Unreadable;
            path.found.error = rootFd.error().error;
        }
        return check;
    }
    // Case folding is asked of the root folder alone and then applied to every name.
    if (auto fault = CheckNames(manifest, FoldsCase(rootFd->Get()))) {
        check.fault = std::move(fault);
        return check;
    }
    // Lets a folder on an entry's way be found as an entry; each place is unique here, since
    // CheckNames passed.
    std::unordered_map<std::string_view, std::size_t> byPlace;
    for (std::size_t i = 0; i < n; ++i) byPlace.emplace(PlaceOfEntry(manifest.entries[i]), i);

    TExportProgress progress;
    progress.filesTotal = n;
    // One tick before any lookup, with the file count known, lets the caller stop at once.
    if (tick && !tick(progress)) {
        check.stopped = true;
        return check;
    }
    // With no tick given, the ticker never asks to stop.
    TTicker ticker{TProgressTick([&](TTickReason) { return !tick || tick(progress); })};
    TFolderTree folders(std::move(rootFd), TFolderTree::TMode::Read, kKeptFolders, 1);
    check.paths.resize(n);
    // Files to digest are gathered in a snapshot, and digestOf maps each snapshot index back to
    // its manifest entry so that results can be put back after delivery.
    TSnapshot toDigest = TSnapshot::WithDetails();
    std::vector<std::size_t> digestOf;  // the entry of each of toDigest's
    std::optional<TDigester> digester;
    for (std::size_t i = 0; i < n; ++i) {
        const TPatchEntry& entry = manifest.entries[i];
        const std::string_view place = PlaceOfEntry(entry);
        const auto [folder, last] = SplitLast(place);
        TPathCheck& path = check.paths[i];
        // A folder on the way that the patch puts where something else stands: the path is not
        // there yet, whatever stands in the folder's place (a link the patch replaces included).
        bool wayReplaced = false;
        // Only entries already looked at have a found kind; a folder entry later in the manifest
        // still reads Absent here, which is not Folder.
        for (const std::string_view part : Components(folder)) {
            const auto it = byPlace.find(Through(folder, part));
            if (it != byPlace.end() && PlacesFolder(manifest.entries[it->second]) &&
                check.paths[it->second].found.kind != TFoundKind::Folder)
                wayReplaced = true;
        }
        // A replaced way leaves the path Absent, which matches only a state that expects nothing
        // there.
        if (!wayReplaced) {
            const TFolder open = folders.Open(folder);
            if (open.reach == TReach::Opened) {
                path.found = Look(open.fd, std::string(last));
            } else if (open.reach == TReach::ThroughLink) {
                // The first folder of the way that is a link.
                std::string link;
                // Opens each prefix in turn to find the first that is a link, which becomes the
                // fault's `other` name.
                for (const std::string_view part : Components(folder)) {
                    const std::string through(Through(folder, part));
                    if (folders.Open(through).reach == TReach::ThroughLink) {
                        link = through;
                        break;
                    }
                }
                // A link on the way that the patch does not replace with a folder ends the whole
                // check as a name fault.
                check.fault = TNameFault{TNameFaultKind::BelowFolderLink, i, link};
                return check;
            } else if (open.error != ENOENT && open.error != ENOTDIR) {
                path.found.kind = TFoundKind::Unreadable;
                path.found.error = open.error;
            }
        }
        // A file is read only when its size could match the before or after digest, so one that
        // already differs in size is never read.
        if (path.found.kind == TFoundKind::File && (WantsDigest(BeforeOf(entry), path.found.size) ||
                                                    WantsDigest(AfterOf(entry), path.found.size))) {
            // Built on the first file that needs a digest, so a check that needs none reads no
            // bytes.
            if (!digester) digester.emplace(root);
            TEntryDetail detail;
            detail.mode = path.found.mode;
            detail.size = path.found.size;
            detail.lastWrite = path.found.lastWrite;
            toDigest.Append(place, detail);
            digestOf.push_back(i);
            // Keyed by the index just appended to toDigest, so each digest lands on its own
            // snapshot entry.
            digester->Add(toDigest.Count() - 1, std::string(place), path.found.size);
            progress.bytesTotal += path.found.size;
        }
        ++progress.filesDone;
        if (!ticker.Entry()) {
            check.stopped = true;
            return check;
        }
    }
    // Flush, Finish and Deliver are called in that order. Finish's callback reports bytes done and
    // can stop the wait. Deliver puts the digests into toDigest and returns the files that could
    // not be read.
    if (digester) {
        digester->Flush();
        const bool done = digester->Finish([&](TTickReason) {
            progress.bytesDone = digester->BytesDone();
            return !tick || tick(progress);
        });
        if (!done) {
            check.stopped = true;
            return check;
        }
        const std::vector<TUndigested> unread = digester->Deliver(toDigest);
        for (std::size_t k = 0; k < digestOf.size(); ++k)
            if (const TDigest* digest = toDigest.DigestOf(k))
                check.paths[digestOf[k]].found.digest = *digest;
        // A file that could not be read turns Unreadable, which Holds never matches, so its path
        // ends up a conflict.
        for (const TUndigested& file : unread) {
            TFound& found = check.paths[digestOf[file.index]].found;
            found.kind = TFoundKind::Unreadable;
            found.error = file.error;
        }
    }
    // The flags are set only once every digest is in, since Holds compares digests.
    for (std::size_t i = 0; i < n; ++i) {
        TPathCheck& path = check.paths[i];
        path.before = Holds(path.found, BeforeOf(manifest.entries[i]));
        path.after = Holds(path.found, AfterOf(manifest.entries[i]));
    }
    return check;
}

}  // namespace kestrune
