/*
 * Puts a folder back as it was before an apply, using the manifest copy and undo record kept in
 * the backup folder. UndoPatch opens the root and the backup, parses both files and checks the
 * folder against the manifest with CheckPatch. It then sorts the entries by place and makes four
 * passes: it removes what the patch placed that is not a folder, removes the folders the patch
 * created, puts the kept entries back, and sets the kept folders' owners, modes and times. Two
 * TFolderTree caches, one over the root and one over the backup, lend open folders to every pass.
 * The apply's work folder is removed last, then the folders' times are set back and the file
 * system is synced.
 */
#include "PatchUndo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <variant>

#include "Fd.h"
#include "FolderTree.h"
#include "PatchFiles.h"
#include "RelativePath.h"
#include "TemporaryName.h"

namespace kestrune {

namespace {

// Passed to each TFolderTree below as its count of kept folders.
constexpr std::size_t kKeptFolders = 64;

void Hook(std::string_view point) {
    // Calls ApplyHooks' `at` with `point` only when one is set.
    if (ApplyHooks().at) ApplyHooks().at(point);
}

TResult<TFd> Duplicate(int fd) {
    // Each TFolderTree gets its own close-on-exec copy, so the TFds `root` and `backup` stay open
    // apart from the trees.
    TFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.Valid()) return Errno(errno);
    return copy;
}

bool PlacesFolder(const TPatchEntry& entry) {
    return entry.action != TPatchAction::Remove && entry.after && S_ISDIR(entry.after->mode);
}

bool PlacesOther(const TPatchEntry& entry) {
    return entry.action != TPatchAction::Remove && entry.after && !S_ISDIR(entry.after->mode);
}

// Whether the two entries are one file (a hard link of the other).
bool SameFile(int folderA, const std::string& a, int folderB, const std::string& b) {
    // Both paths are read with lstat semantics, so a link is compared as itself. A path that
    // cannot be stat'ed makes the answer false.
    struct stat sa {
    }, sb{};
    return ::fstatat(folderA, a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstatat(folderB, b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The stopped apply's work folder, removed when its journal names `patch` (or, with an empty
// `patch`, when it was stopped before anything was placed and names `backup`): true when removed.
bool RemoveWork(int root, const std::string& patch, const std::string& backup) {
    const std::string work(kApplyFolderName);
    const TFd folder(::openat(root, work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.Valid()) return false;
    const TResult<std::string> text = ReadWhole(folder.Get(), kJournalName);
    const std::optional<TApplyJournal> journal =
        text ? ParseJournal(*text) : std::optional<TApplyJournal>();
    if (!journal) return false;
    // With an empty `patch`, the journal must still be in Staging and must name `backup`, either
    // by the same string or by a path to the same inode. Otherwise it must name this `patch`.
    const bool ours = patch.empty() ? journal->phase == TApplyPhase::Staging &&
                                          (journal->backup == backup ||
                                           SameFile(AT_FDCWD, journal->backup, AT_FDCWD, backup))
                                    : journal->patch == patch;
    if (!ours) return false;
    if (!RemoveTree(root, work)) return false;
    ::fsync(root);
    return true;
}

}  // namespace

TUndoOutcome UndoPatch(const TUndoRequest& request, const TApplyTick& tick) {
    TUndoOutcome out;
    const auto fail = [&](int error, std::string where) {
        out.end = TUndoEnd::Failed;
        out.error = error;
        out.errorWhere = std::move(where);
        // `out` is moved out here, so `fail` is only ever the last thing returned.
        return std::move(out);
    };
    const TFd root(::open(request.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid()) return fail(errno, request.root);
    const TFd backup(::open(request.backup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!backup.Valid()) {
        const int error = errno;
        // An apply stopped before it made its backup has placed nothing.
        if (!request.dryRun && RemoveWork(root.Get(), {}, request.backup)) {
            out.end = TUndoEnd::NothingApplied;
            return out;
        }
        return fail(error, request.backup);
    }

    const TResult<std::string> manifestText = ReadWhole(backup.Get(), kPatchManifestName);
    const TResult<std::string> recordText = ReadWhole(backup.Get(), kUndoRecordName);
    std::optional<TUndoRecord> record =
        recordText ? ParseUndoRecord(*recordText) : std::optional<TUndoRecord>();
    // The manifest is parsed only when both files were read and the record parsed. A refused
    // manifest drops the record, so the branch below handles it.
    if (manifestText && record) {
        auto parsed = ParsePatchManifest(*manifestText);
        if (TPatchManifest* manifest = std::get_if<TPatchManifest>(&parsed))
            out.manifest = std::move(*manifest);
        else
            record.reset();
    }
    // A record whose kept list does not match the manifest's entries one for one counts as no
    // record.
    if (!record || record->kept.size() != out.manifest.entries.size()) {
        // An apply stopped before its backup was whole has placed nothing.
        if (!request.dryRun && RemoveWork(root.Get(), {}, request.backup)) {
            out.end = TUndoEnd::NothingApplied;
            return out;
        }
        out.end = TUndoEnd::NotABackup;
        return out;
    }
    out.kept = record->kept;
    const TPatchManifest& manifest = out.manifest;
    const std::size_t n = manifest.entries.size();
    TExportProgress progress;
    progress.filesTotal = n;
    // Maps the check's progress onto `tick` in the Checking stage; an empty tick never stops it.
    out.check = CheckPatch(request.root, manifest, [&](const TExportProgress& p) {
        return !tick || tick(TApplyStage::Checking, p);
    });
    if (out.check.stopped) {
        out.end = TUndoEnd::Stopped;
        return out;
    }
    // A fault found by the check fails the undo before anything is touched. It is reported as
    // ELOOP at that entry's name.
    if (out.check.fault) return fail(ELOOP, manifest.entries[out.check.fault->entry].name);
    if (request.dryRun) {
        out.end = TUndoEnd::DryRun;
        return out;
    }
    // Set before the first change, so a Failed or Stopped outcome from here on tells the caller
    // the folder may differ.
    out.changed = true;
    const auto ticked = [&] {
        ++progress.filesDone;
        return !tick || tick(TApplyStage::Placing, progress);
    };
    const auto done = [&](std::size_t i) {
        if (request.done) request.done(manifest.entries[i]);
    };

    // Backwards, this order gives the deepest paths first, as the removal passes need; forwards, a
    // folder comes before what is in it.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return PlaceOfEntry(manifest.entries[a]) < PlaceOfEntry(manifest.entries[b]);
    });
    TFolderTree tree(Duplicate(root.Get()), TFolderTree::TMode::Read, kKeptFolders, 1);
    TFolderTree kept(Duplicate(backup.Get()), TFolderTree::TMode::Read, kKeptFolders, 1);
    const auto open = [&](TFolderTree& in, std::string_view folder) -> int {
        const TFolder reached = in.Open(folder);
        // Any reach other than Opened counts as unreachable.
        return reached.reach == TReach::Opened ? reached.fd : -1;
    };

    // What the patch put there that is not a folder, the deepest first: removed where it still
    // holds the patch's state, unless the kept entry of the same type goes straight over it.
    for (std::size_t k = order.size(); k-- > 0;) {
        const std::size_t i = order[k];
        const TPatchEntry& entry = manifest.entries[i];
        // Same entries were left alone by the apply, and this pass handles only non-folder
        // placements.
        if (record->kept[i] == TKept::Same || !PlacesOther(entry)) continue;
        const TPathCheck& path = out.check.paths[i];
        // A kept entry of the same type is renamed over this path in the restore pass, in one
        // step, so it is not removed first.
        const bool sameType = record->kept[i] == TKept::Kept && entry.before &&
                              (entry.before->mode & S_IFMT) == (entry.after->mode & S_IFMT);
        // The path no longer holds the patch's state. Something else at a New entry's path is
        // listed with EEXIST and left; a Kept entry is left for the restore pass.
        if (!path.after) {
            if (record->kept[i] == TKept::New && path.found.kind != TFoundKind::Absent)
                out.left.push_back({i, EEXIST});
            continue;
        }
        if (sameType) continue;
        const auto [folder, last] = SplitLast(PlaceOfEntry(entry));
        const int fd = open(tree, folder);
        // ENOENT counts as removed, so a rerun after a stop goes on. An unreachable parent fails
        // with ENOENT.
        if (fd < 0 || (::unlinkat(fd, std::string(last).c_str(), 0) != 0 && errno != ENOENT))
            return fail(fd < 0 ? ENOENT : errno, entry.name);
        // Kept entries are reported as done once restored, not here.
        if (record->kept[i] == TKept::New) done(i);
        Hook("unplaced");
        if (!ticked()) {
            out.end = TUndoEnd::Stopped;
            return out;
        }
    }
    // The folders the patch created, where they are empty now.
    for (std::size_t k = order.size(); k-- > 0;) {
        const std::size_t i = order[k];
        const TPatchEntry& entry = manifest.entries[i];
        if (record->kept[i] == TKept::Same || !PlacesFolder(entry)) continue;
        // Only a folder still standing at the path is tried.
        if (out.check.paths[i].found.kind != TFoundKind::Folder) continue;
        // A folder forced over an earlier folder is that folder: it stays.
        if (record->kept[i] == TKept::Kept && entry.before && S_ISDIR(entry.before->mode)) continue;
        const auto [folder, last] = SplitLast(PlaceOfEntry(entry));
        const int fd = open(tree, folder);
        // A parent that cannot be reached is skipped without a listing.
        if (fd < 0) continue;
        if (::unlinkat(fd, std::string(last).c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            out.left.push_back({i, errno});
            continue;
        }
        tree.Clear();  // a removed folder must not be found open again
        if (record->kept[i] == TKept::New) done(i);
        Hook("unplaced");
    }
    // The kept entries back in place, a folder before what is in it.
    std::vector<std::size_t> folders;
    for (const std::size_t i : order) {
        // Forward order, so a kept folder is made again before the kept entries inside it.
        if (record->kept[i] != TKept::Kept) continue;
        const TPatchEntry& entry = manifest.entries[i];
        const auto [folder, last] = SplitLast(PlaceOfEntry(entry));
        const std::string name(last);
        const int from = open(kept, folder);
        const int to = open(tree, folder);
        // The backup's side missing gives ENOENT; the folder's side gives ENOTDIR.
        if (from < 0 || to < 0) return fail(from < 0 ? ENOENT : ENOTDIR, entry.name);
        struct stat st {};
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(errno, entry.name);
        // Whatever non-folder stands at the path is unlinked, and that result is ignored. mkdirat
        // accepts EEXIST, so a folder already there is reused; its 0700 mode gives way to the
        // backup's in the last pass.
        if (S_ISDIR(st.st_mode)) {
            struct stat now {};
            if (::fstatat(to, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISDIR(now.st_mode))
                ::unlinkat(to, name.c_str(), 0);
            if (::mkdirat(to, name.c_str(), 0700) != 0 && errno != EEXIST)
                return fail(errno, entry.name);
            folders.push_back(i);
        } else if (!SameFile(from, name, to, name)) {
            std::string temporary;
            TResult<void> linked = Errno(EEXIST);
            // Up to 100 temporary names are tried; a name already taken is passed over, and a
            // LinkOrCopy failure ends the tries. If all 100 names are taken, `linked` keeps EEXIST
            // and the undo fails with it.
            for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
                temporary = TemporaryName(".kestrune-");
                struct stat taken {};
                if (::fstatat(to, temporary.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
                linked = LinkOrCopy(from, name, to, temporary);
                if (!linked) break;
            }
            if (!linked) return fail(linked.error().error, entry.name);
            // The rename replaces the name in one step; on failure the temporary file is unlinked.
            if (::renameat(to, temporary.c_str(), to, name.c_str()) != 0) {
                const int error = errno;
                ::unlinkat(to, temporary.c_str(), 0);
                // A folder that holds what the patch did not bring stays, and is listed.
                if (error == EISDIR || error == ENOTEMPTY || error == EEXIST) {
                    out.left.push_back({i, ENOTEMPTY});
                    continue;
                }
                return fail(error, entry.name);
            }
        }
        done(i);
        Hook("restored");
        if (!ticked()) {
            out.end = TUndoEnd::Stopped;
            return out;
        }
    }
    // The kept folders' owners, modes and times, the deepest first.
    for (std::size_t k = folders.size(); k-- > 0;) {
        const std::size_t i = folders[k];
        const auto [folder, last] = SplitLast(PlaceOfEntry(manifest.entries[i]));
        const std::string name(last);
        const int from = open(kept, folder);
        const int to = open(tree, folder);
        struct stat st {};
        // Any folder or stat that cannot be reached is skipped, and the setting results below are
        // ignored.
        if (from < 0 || to < 0 || ::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        (void)SetOwnerAndMode(to, name, st.st_mode, {}, {}, st.st_uid, st.st_gid);
        (void)SetTimes(to, name, st.st_mtim);
    }
    // Done before the folder times below, since removing the work folder changes the root's time;
    // the result is ignored.
    RemoveWork(root.Get(), record->patch, request.backup);
    // The changed folders' times as they were, once nothing more changes in them.
    for (const auto& [folder, time] : record->folderTimes) {
        const std::string name =
            folder.empty() ? std::string() : std::string(SplitLast(folder).last);
        const int parent = folder.empty() ? root.Get() : open(tree, FolderPart(folder));
        if (parent >= 0) (void)SetTimes(parent, name, time);
    }
    // A failed sync fails the undo at the root even though every change was made; `changed` stays
    // true.
    if (const TResult<void> synced = SyncFileSystem(root.Get()); !synced)
        return fail(synced.error().error, request.root);
    Hook("undone");
    out.end = TUndoEnd::Done;
    return out;
}

}  // namespace kestrune
