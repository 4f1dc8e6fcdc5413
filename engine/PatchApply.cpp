// The apply of a patch in one file. Its parts, in the order they run: the manifest read from the
// archive (ReadManifest), the journal of a stopped apply looked up (TWork), the checks
// (CheckPatch, PatchCheck.h), the staging (StagePatch, PatchStage.h), the backup and its undo
// record (KeepBackup), the placing (Place), the removes and the folders' attributes (Finish), and
// the work folder's removal.

#include "PatchApply.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <variant>

#include "Fd.h"
#include "FolderTree.h"
#include "ParentFolder.h"
#include "PatchArchiveReader.h"
#include "PatchFiles.h"
#include "PatchJournal.h"
#include "RelativePath.h"
#include "SnapshotFile.h"

namespace kestrune {

namespace {

constexpr std::size_t kKeptFolders = 64;
constexpr std::size_t kChangedFolders = 256;
// A manifest holds a line a path: a million paths take about 200 MB.
constexpr std::uint64_t kLargestManifest = std::uint64_t{1} << 31;

void Hook(std::string_view point) {
    if (ApplyHooks().at) ApplyHooks().at(point);
}

std::string HexDigestOf(std::string_view text) {
    TDigest digest{};
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return FormatDigest(digest);
}

struct TManifestRead {
    std::optional<TArchiveFault> fault;
    TPatchManifest manifest;
    std::string text;
};

// The archive's first entry, which must be the manifest.
TManifestRead ReadManifest(TPatchArchiveReader& reader, int archive) {
    TManifestRead out;
    const auto fault = [&](TArchiveFaultKind kind, std::string name, std::string detail = {},
                           int error = 0) {
        out.fault = TArchiveFault{kind, std::move(name), std::move(detail), error};
        return std::move(out);
    };
    if (const auto trouble = reader.Open(archive))
        return fault(TArchiveFaultKind::Unreadable, {}, trouble->what, trouble->error);
    std::optional<TArchiveTrouble> trouble;
    const std::optional<TArchiveEntry> first = reader.Next(trouble);
    if (trouble) return fault(TArchiveFaultKind::Unreadable, {}, trouble->what, trouble->error);
    if (!first || first->name != kPatchManifestName || !S_ISREG(first->mode) || first->hardLink)
        return fault(TArchiveFaultKind::NoManifest, first ? first->name : std::string());
    bool tooLarge = false;
    const TPatchArchiveReader::TRead read = reader.ReadData([&](const char* data, std::size_t n) {
        if (out.text.size() + n > kLargestManifest) {
            tooLarge = true;
            return false;
        }
        out.text.append(data, n);
        return true;
    });
    if (read.trouble)
        return fault(TArchiveFaultKind::Unreadable, first->name, read.trouble->what,
                     read.trouble->error);
    if (tooLarge) return fault(TArchiveFaultKind::BadManifest, first->name, "too large");
    auto parsed = ParsePatchManifest(out.text);
    if (const TManifestFault* wrong = std::get_if<TManifestFault>(&parsed))
        return fault(TArchiveFaultKind::BadManifest, first->name,
                     std::to_string(wrong->line) + ": " + wrong->why);
    out.manifest = std::move(std::get<TPatchManifest>(parsed));
    return out;
}

TResult<TFd> OpenFolder(const std::string& path) {
    TFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return Errno(errno);
    return fd;
}

TResult<TFd> Duplicate(int fd) {
    TFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.Valid()) return Errno(errno);
    return copy;
}

bool PlacesFolder(const TPatchEntry& entry) {
    return entry.action != TPatchAction::Remove && entry.after && S_ISDIR(entry.after->mode);
}

// The entries' indexes sorted by their places, so that a folder comes before what is below it.
std::vector<std::size_t> ByPlace(const TPatchManifest& manifest) {
    std::vector<std::size_t> order(manifest.entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return PlaceOfEntry(manifest.entries[a]) < PlaceOfEntry(manifest.entries[b]);
    });
    return order;
}

// The apply's state as it runs, shared by its steps.
class TApply {
  public:
    TApply(const TApplyRequest& request, const TApplyTick& tick, TApplyOutcome& out)
        : request_(request), tick_(tick), out_(out) {}

    void Run(int archive);

  private:
    bool Tick(TApplyStage stage) { return !tick_ || tick_(stage, progress_); }
    void Fail(int error, std::string where) {
        out_.end = TApplyEnd::Failed;
        out_.error = error;
        out_.errorWhere = std::move(where);
    }
    // Leaves the folder as it was before the apply began: the work folder goes, with the
    // journal, and the folder gets its time back. Once placing has begun only the staged files
    // go, and the journal stays.
    void CleanUp(bool placing);
    // The folder's own times as they were before the work folder came and went.
    void RestoreRootTimes() {
        if (rootTimes_) (void)SetTimes(root_.Get(), {}, rootTimes_->first, rootTimes_->second);
    }
    // Writes the journal at `phase`, durably; where it cannot, cleans up as CleanUp(placing) does,
    // notes the failure and returns false.
    bool WriteJournal(bool force, TApplyPhase phase, bool placing);
    bool KeepBackup();
    bool Place();
    bool Finish();

    const TApplyRequest& request_;
    const TApplyTick& tick_;
    TApplyOutcome& out_;
    TExportProgress progress_;
    TFd root_, work_;
    std::optional<std::pair<std::timespec, std::timespec>> rootTimes_;  // last write, access
    std::string manifestText_, patch_;
    std::vector<bool> wanted_;
    std::vector<TFolderHeader> folders_;
    std::vector<std::size_t> deferred_;  // folders that become files or links, after the removes
    bool createdBackup_ = false;         // this run made the backup folder
};

void TApply::CleanUp(bool placing) {
    if (!placing) {
        work_.Reset();
        (void)RemoveTree(root_.Get(), std::string(kApplyFolderName));
        RestoreRootTimes();
        ::fsync(root_.Get());
        return;
    }
    for (std::size_t i = 0; i < wanted_.size(); ++i)
        if (wanted_[i]) ::unlinkat(work_.Get(), StagedName(i).c_str(), 0);
}

void TApply::Run(int archive) {
    TPatchArchiveReader reader;
    TManifestRead read = ReadManifest(reader, archive);
    if (read.fault) {
        out_.archiveFault = std::move(read.fault);
        out_.end = TApplyEnd::Refused;
        return;
    }
    out_.manifest = std::move(read.manifest);
    manifestText_ = std::move(read.text);
    patch_ = HexDigestOf(manifestText_);
    const TPatchManifest& manifest = out_.manifest;
    const std::size_t n = manifest.entries.size();

    TResult<TFd> root = OpenFolder(request_.root);
    if (!root) return Fail(root.error().error, request_.root);
    root_ = std::move(*root);
    if (struct stat st{}; ::fstat(root_.Get(), &st) == 0)
        rootTimes_.emplace(st.st_mtim, st.st_atim);

    // A stopped apply leaves its journal: the same patch goes on from there.
    std::optional<TApplyJournal> journal;
    work_ = TFd(::openat(root_.Get(), std::string(kApplyFolderName).c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!work_.Valid() && errno != ENOENT) return Fail(errno, std::string(kApplyFolderName));
    if (work_.Valid()) {
        if (const TResult<std::string> text = ReadWhole(work_.Get(), kJournalName))
            journal = ParseJournal(*text);
    }
    if (journal && journal->patch != patch_) {
        out_.backup = journal->backup;
        out_.end = TApplyEnd::OtherPending;
        return;
    }
    out_.resumed = journal.has_value();
    const bool force = request_.force || (journal && journal->force);
    out_.backup = journal                   ? journal->backup
                  : request_.backup.empty() ? DefaultBackup(request_.root)
                                            : request_.backup;
    const bool placing = journal && journal->phase == TApplyPhase::Placing;
    // A stopped run got as far as placing: whatever ends this one, the folder may be a mix that
    // only a run to the end or an undo mends.
    out_.placed = placing;

    progress_.filesTotal = n;
    out_.check = CheckPatch(request_.root, manifest, [&](const TExportProgress& p) {
        return !tick_ || tick_(TApplyStage::Checking, p);
    });
    if (out_.check.stopped) {
        out_.end = TApplyEnd::Stopped;
        return;
    }
    if (out_.check.fault) {
        out_.end = TApplyEnd::Refused;
        return;
    }
    for (const std::size_t i : out_.check.Conflicts()) {
        // A run stopped while placing may have taken away what stood at a path whose type the
        // patch changes (it is in the backup) before it put the patch's entry there: that path
        // holds neither state, and is the patch's to place.
        if (placing && out_.check.paths[i].found.kind == TFoundKind::Absent &&
            manifest.entries[i].action == TPatchAction::Replace)
            continue;
        // What cannot be looked at cannot be kept in the backup either, forced or not.
        if (!force || out_.check.paths[i].found.kind == TFoundKind::Unreadable) {
            out_.end = TApplyEnd::Conflicts;
            out_.overridden.clear();
            return;
        }
        out_.overridden.push_back(i);
    }
    if (out_.check.Applied() && !journal) {
        // A run stopped as it removed its work folder, the journal already gone, leaves the
        // folder empty: it goes now.
        if (work_.Valid())
            ::unlinkat(root_.Get(), std::string(kApplyFolderName).c_str(), AT_REMOVEDIR);
        out_.end = TApplyEnd::AlreadyApplied;
        return;
    }
    wanted_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const TPatchEntry& entry = manifest.entries[i];
        wanted_[i] = !out_.check.paths[i].after && entry.action != TPatchAction::Remove &&
                     !PlacesFolder(entry);
        if (wanted_[i] && entry.after && S_ISREG(entry.after->mode))
            progress_.bytesTotal += entry.after->size;
    }
    progress_.filesDone = 0;

    if (request_.dryRun) {
        const TStageOutcome checked = StagePatch(reader, manifest, -1, wanted_, progress_,
                                                 [&] { return Tick(TApplyStage::Staging); });
        out_.archiveFault = checked.fault;
        out_.end = checked.fault     ? TApplyEnd::Refused
                   : checked.stopped ? TApplyEnd::Stopped
                                     : TApplyEnd::DryRun;
        return;
    }

    // The work folder and the journal, before anything is staged.
    if (!work_.Valid()) {
        if (::mkdirat(root_.Get(), std::string(kApplyFolderName).c_str(), 0700) != 0 &&
            errno != EEXIST)
            return Fail(errno, request_.root);
        work_ = TFd(::openat(root_.Get(), std::string(kApplyFolderName).c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!work_.Valid() || ::fsync(root_.Get()) != 0) {
            const int error = errno;
            CleanUp(false);
            return Fail(error, request_.root);
        }
    }
    if (!journal || force != journal->force) {
        if (!WriteJournal(force, placing ? TApplyPhase::Placing : TApplyPhase::Staging, placing))
            return;
    }
    Hook("journal");

    // Every entry of the archive is read, those already in place only checked.
    progress_.filesTotal = static_cast<std::size_t>(std::count_if(
        manifest.entries.begin(), manifest.entries.end(),
        [](const TPatchEntry& entry) { return entry.action != TPatchAction::Remove; }));
    if (!Tick(TApplyStage::Staging)) {
        CleanUp(placing);
        out_.placed = placing;
        out_.end = TApplyEnd::Stopped;
        return;
    }
    TStageOutcome staged = StagePatch(reader, manifest, work_.Get(), wanted_, progress_, [&] {
        Hook("stage");
        return Tick(TApplyStage::Staging);
    });
    if (staged.fault || staged.error != 0 || staged.stopped) {
        CleanUp(placing);
        out_.placed = placing;
        out_.archiveFault = staged.fault;
        if (staged.fault) {
            out_.end = TApplyEnd::Refused;
        } else if (staged.error != 0) {
            Fail(staged.error, staged.errorWhere);
        } else {
            out_.end = TApplyEnd::Stopped;
        }
        return;
    }
    folders_ = std::move(staged.folders);
    if (const TResult<void> synced = SyncFileSystem(work_.Get()); !synced) {
        CleanUp(placing);
        out_.placed = placing;
        return Fail(synced.error().error, request_.root);
    }
    Hook("staged");

    if (!placing) {
        if (!KeepBackup()) {
            CleanUp(false);
            // A backup this run began holds nothing anyone needs: nothing was placed.
            if (createdBackup_) (void)RemoveTree(AT_FDCWD, out_.backup);
            return;
        }
        if (!WriteJournal(force, TApplyPhase::Placing, false)) return;
        Hook("placing");
    }
    out_.placed = true;
    if (!Place() || !Finish()) return;
    work_.Reset();
    if (const TResult<void> removed = RemoveTree(root_.Get(), std::string(kApplyFolderName));
        !removed)
        return Fail(removed.error().error, request_.root + "/" + std::string(kApplyFolderName));
    // The work folder alone changed the top folder unless the patch changed entries in it.
    const bool topChanged = std::any_of(
        manifest.entries.begin(), manifest.entries.end(),
        [](const TPatchEntry& entry) { return FolderPart(PlaceOfEntry(entry)).empty(); });
    if (!topChanged && !out_.resumed) RestoreRootTimes();
    ::fsync(root_.Get());
    Hook("done");
    out_.end = TApplyEnd::Done;
}

bool TApply::WriteJournal(bool force, TApplyPhase phase, bool placing) {
    const TApplyJournal written{patch_, out_.backup, force, phase};
    if (const TResult<void> ok = WriteDurably(work_.Get(), kJournalName, FormatJournal(written));
        !ok) {
        CleanUp(placing);
        Fail(ok.error().error, request_.root + "/" + std::string(kApplyFolderName));
        return false;
    }
    return true;
}

bool TApply::KeepBackup() {
    const TPatchManifest& manifest = out_.manifest;
    const std::size_t n = manifest.entries.size();
    if (::mkdir(out_.backup.c_str(), 0700) == 0) {
        createdBackup_ = true;
    } else if (errno != EEXIST || !out_.resumed) {
        Fail(errno, out_.backup);
        return false;
    }
    TResult<TFd> backup = OpenFolder(out_.backup);
    if (!backup) {
        Fail(backup.error().error, out_.backup);
        return false;
    }
    const int backupFd = backup->Get();
    TFolderTree folders(Duplicate(root_.Get()), TFolderTree::TMode::Read, kKeptFolders, 1);
    TFolderTree kept(Duplicate(backupFd), TFolderTree::TMode::Write, kKeptFolders, kChangedFolders);
    TUndoRecord record;
    record.patch = patch_;
    record.kept.resize(n);
    std::set<std::string> parents;
    std::vector<std::size_t> keptFolders;
    progress_.filesDone = 0;
    progress_.filesTotal = n;
    for (std::size_t i = 0; i < n; ++i) {
        const TPatchEntry& entry = manifest.entries[i];
        const TPathCheck& path = out_.check.paths[i];
        ++progress_.filesDone;
        if (path.after) {
            record.kept[i] = TKept::Same;
            continue;
        }
        const auto [parent, last] = SplitLast(PlaceOfEntry(entry));
        parents.emplace(parent);
        if (path.found.kind == TFoundKind::Absent) {
            record.kept[i] = TKept::New;
            continue;
        }
        record.kept[i] = TKept::Kept;
        const std::string name(last);
        const TFolder from = folders.Open(parent);
        const TFolder to = kept.Open(parent);
        if (from.reach != TReach::Opened || to.reach != TReach::Opened) {
            Fail(from.reach != TReach::Opened ? from.error : to.error, entry.name);
            return false;
        }
        if (path.found.kind == TFoundKind::Folder) {
            if (::mkdirat(to.fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
                Fail(errno, entry.name);
                return false;
            }
            keptFolders.push_back(i);
        } else if (const TResult<void> linked = LinkOrCopy(from.fd, name, to.fd, name); !linked) {
            Fail(linked.error().error, entry.name);
            return false;
        }
        Hook("kept");
        if (!Tick(TApplyStage::KeepingBackup)) {
            out_.end = TApplyEnd::Stopped;
            return false;
        }
    }
    // The kept folders get their own owner, mode and time once what is below them is in.
    for (std::size_t k = keptFolders.size(); k-- > 0;) {
        const std::size_t i = keptFolders[k];
        const TFound& found = out_.check.paths[i].found;
        const auto [parent, last] = SplitLast(PlaceOfEntry(manifest.entries[i]));
        const TFolder to = kept.Open(parent);
        if (to.reach != TReach::Opened) continue;
        (void)SetOwnerAndMode(to.fd, std::string(last), found.mode, {}, {}, found.uid, found.gid);
        (void)SetTimes(to.fd, std::string(last), found.lastWrite);
    }
    for (const std::string& parent : parents) {
        // The top folder's time from before the work folder was made in it.
        if (parent.empty() && rootTimes_) {
            record.folderTimes.emplace_back(parent, rootTimes_->first);
            continue;
        }
        struct stat st {};
        const std::string at = parent.empty() ? "." : parent;
        if (::fstatat(root_.Get(), at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode))
            record.folderTimes.emplace_back(parent, st.st_mtim);
    }
    TResult<void> written = WriteDurably(backupFd, kPatchManifestName, manifestText_);
    if (written) written = WriteDurably(backupFd, kUndoRecordName, FormatUndoRecord(record));
    if (written) written = SyncFileSystem(backupFd);
    if (written) {
        const TFd above(
            ::open(ParentFolder(out_.backup).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (above.Valid() && ::fsync(above.Get()) != 0 && errno != EINVAL) written = Errno(errno);
    }
    if (!written) {
        Fail(written.error().error, out_.backup);
        return false;
    }
    Hook("backup");
    return true;
}

bool TApply::Place() {
    const TPatchManifest& manifest = out_.manifest;
    TFolderTree tree(Duplicate(root_.Get()), TFolderTree::TMode::Write, kKeptFolders,
                     kChangedFolders);
    progress_.filesDone = 0;
    progress_.filesTotal = manifest.entries.size();
    const auto done = [&](std::size_t i) {
        if (request_.done) request_.done(manifest.entries[i]);
        ++progress_.filesDone;
    };
    // Adds, replaces and new folders, in the manifest's order: a folder before what is in it.
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        const TPatchEntry& entry = manifest.entries[i];
        const TPathCheck& path = out_.check.paths[i];
        if (path.after || entry.action == TPatchAction::Remove) continue;
        const auto [parent, last] = SplitLast(PlaceOfEntry(entry));
        const std::string name(last);
        const TFolder folder = tree.Open(parent, i);
        if (folder.reach != TReach::Opened) {
            Fail(folder.error != 0 ? folder.error : ELOOP, entry.name);
            return false;
        }
        if (PlacesFolder(entry)) {
            if (path.found.kind != TFoundKind::Folder) {
                // What stood there is in the backup.
                if (path.found.kind != TFoundKind::Absent) ::unlinkat(folder.fd, name.c_str(), 0);
                if (::mkdirat(folder.fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
                    Fail(errno, entry.name);
                    return false;
                }
                tree.NoteChanged(folder.fd, i);
            }
        } else if (path.found.kind == TFoundKind::Folder) {
            deferred_.push_back(i);
            continue;
        } else {
            if (::renameat(work_.Get(), StagedName(i).c_str(), folder.fd, name.c_str()) != 0) {
                Fail(errno, entry.name);
                return false;
            }
            tree.NoteChanged(folder.fd, i);
        }
        done(i);
        Hook("placed");
        if (!Tick(TApplyStage::Placing)) {
            tree.SyncChanged();
            out_.end = TApplyEnd::Stopped;
            return false;
        }
    }
    // Removes, what is below a folder before the folder.
    const std::vector<std::size_t> order = ByPlace(manifest);
    for (std::size_t k = order.size(); k-- > 0;) {
        const std::size_t i = order[k];
        const TPatchEntry& entry = manifest.entries[i];
        const TPathCheck& path = out_.check.paths[i];
        if (path.after || entry.action != TPatchAction::Remove) continue;
        const auto [parent, last] = SplitLast(PlaceOfEntry(entry));
        const TFolder folder = tree.Open(parent, i);
        if (folder.reach != TReach::Opened) continue;  // gone with its folder
        const int flags = path.found.kind == TFoundKind::Folder ? AT_REMOVEDIR : 0;
        if (::unlinkat(folder.fd, std::string(last).c_str(), flags) != 0 && errno != ENOENT) {
            out_.failures.push_back({i, errno});
            continue;
        }
        tree.NoteChanged(folder.fd, i);
        done(i);
        Hook("removed");
        if (!Tick(TApplyStage::Placing)) {
            tree.SyncChanged();
            out_.end = TApplyEnd::Stopped;
            return false;
        }
    }
    // Folders that become files or links, now that what was in them is gone.
    for (const std::size_t i : deferred_) {
        const TPatchEntry& entry = manifest.entries[i];
        const auto [parent, last] = SplitLast(PlaceOfEntry(entry));
        const std::string name(last);
        const TFolder folder = tree.Open(parent, i);
        if (folder.reach != TReach::Opened) {
            out_.failures.push_back({i, folder.error});
            continue;
        }
        if (::unlinkat(folder.fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            out_.failures.push_back({i, errno});
            continue;
        }
        if (::renameat(work_.Get(), StagedName(i).c_str(), folder.fd, name.c_str()) != 0) {
            Fail(errno, entry.name);
            return false;
        }
        tree.NoteChanged(folder.fd, i);
        done(i);
        Hook("placed");
    }
    tree.SyncChanged();
    if (const std::vector<TUndurable> undurable = tree.TakeUndurable(); !undurable.empty()) {
        const std::size_t line = undurable.front().line;
        Fail(undurable.front().error,
             line < manifest.entries.size() ? manifest.entries[line].name : request_.root);
        return false;
    }
    return true;
}

bool TApply::Finish() {
    const TPatchManifest& manifest = out_.manifest;
    TFolderTree tree(Duplicate(root_.Get()), TFolderTree::TMode::Read, kKeptFolders, 1);
    // The new folders' owners, modes and times, the deepest first, once all is in them.
    std::sort(folders_.begin(), folders_.end(),
              [&](const TFolderHeader& a, const TFolderHeader& b) {
                  return PlaceOfEntry(manifest.entries[a.entry]) >
                         PlaceOfEntry(manifest.entries[b.entry]);
              });
    for (const TFolderHeader& folder : folders_) {
        const TPatchEntry& entry = manifest.entries[folder.entry];
        // A folder made by a run that was stopped has its final owner, mode and time only once
        // this step has run: a second run gives them again.
        if (out_.check.paths[folder.entry].after && !out_.resumed) continue;
        const auto [parent, last] = SplitLast(PlaceOfEntry(entry));
        const std::string name(last);
        const TFolder open = tree.Open(parent);
        if (open.reach != TReach::Opened) continue;
        const TArchiveEntry& header = folder.header;
        TResult<void> set = SetOwnerAndMode(open.fd, name, header.mode, header.owner, header.group,
                                            header.uid, header.gid);
        const std::optional<std::timespec> time = TimeOf(entry, header);
        if (set && time) set = SetTimes(open.fd, name, *time, header.lastAccess);
        if (!set) out_.failures.push_back({folder.entry, set.error().error});
    }
    if (const TResult<void> synced = SyncFileSystem(root_.Get()); !synced) {
        Fail(synced.error().error, request_.root);
        return false;
    }
    Hook("synced");
    return true;
}

}  // namespace

TApplyHooks& ApplyHooks() {
    static TApplyHooks hooks;
    return hooks;
}

std::string DefaultBackup(const std::string& root) {
    const std::string tree = SnapshotTreeOf(root);
    const std::size_t slash = tree.rfind('/');
    const std::string name = slash == std::string::npos ? tree : tree.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : tree.substr(0, slash);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base =
        folder + "/" + (name.empty() ? "root" : name) + ".kestrune-backup-" + stamp;
    // Two applies in one second: the second backup gets a number.
    std::string backup = base;
    struct stat st {};
    for (int n = 2; ::lstat(backup.c_str(), &st) == 0; ++n) backup = base + "-" + std::to_string(n);
    return backup;
}

TApplyOutcome ApplyPatch(int archive, const TApplyRequest& request, const TApplyTick& tick) {
    TApplyOutcome out;
    TApply(request, tick, out).Run(archive);
    return out;
}

TApplyOutcome VerifyPatch(int archive, const std::string& root, const TApplyTick& tick) {
    TApplyOutcome out;
    TPatchArchiveReader reader;
    TManifestRead read = ReadManifest(reader, archive);
    if (read.fault) {
        out.archiveFault = std::move(read.fault);
        out.end = TApplyEnd::Refused;
        return out;
    }
    out.manifest = std::move(read.manifest);
    if (const TResult<TFd> folder = OpenFolder(root); !folder) {
        out.end = TApplyEnd::Failed;
        out.error = folder.error().error;
        out.errorWhere = root;
        return out;
    }
    out.check = CheckPatch(root, out.manifest, [&](const TExportProgress& p) {
        return !tick || tick(TApplyStage::Checking, p);
    });
    out.end = out.check.stopped ? TApplyEnd::Stopped
              : out.check.fault ? TApplyEnd::Refused
                                : TApplyEnd::Done;
    return out;
}

}  // namespace kestrune
