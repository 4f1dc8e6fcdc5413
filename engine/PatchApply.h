#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Export.h"
#include "PatchCheck.h"
#include "PatchManifest.h"
#include "PatchStage.h"

namespace kestrune {

// The apply of a patch in one file to a folder, and its check alone (verify).
//
// Order: 1) the manifest, the archive's first entry; 2) the folder checked against it, nothing
// written; 3) every other entry checked against the manifest and staged in DIR/.kestrune-apply/
// under its number, synced; 4) what stands at each path the patch replaces or removes kept in
// the backup folder (a hard link where it lies on DIR's file system, else a copy), with an undo
// record, synced; 5) the staged files renamed into place; 6) removes, then the folders' owners,
// modes and times, every changed folder synced; 7) the work folder removed.
//
// A journal in the work folder names the patch (by its manifest's digest), the backup and how
// far the apply got, so that after a stop at any point (a kill, a power cut, a full disk) a second
// run of the same apply finishes it, and `apply --undo` (PatchUndo.h) can take it back: until the
// backup is complete nothing in DIR but the work folder has changed, and from then on each path
// holds its state before or after, which the checks of the second run accept.

// Which step an apply is at, for its progress line.
enum class TApplyStage { Checking, Staging, KeepingBackup, Placing, Syncing };

// Called as the export's tick is, on the caller's thread; its false stops the apply cleanly:
// before anything is placed, with nothing changed; once placing has begun, after the path under
// way, with the journal kept for a second run or an undo.
using TApplyTick = std::function<bool(TApplyStage, const TExportProgress&)>;

enum class TApplyEnd {
    Done,            // every path holds the patch's state (some may be listed in `failures`)
    AlreadyApplied,  // nothing to do: every path held the patch's state already
    DryRun,          // checked, archive included; nothing written
    Conflicts,       // paths in neither state (check.Conflicts()): nothing changed
    Refused,         // a hostile or broken archive or manifest: nothing placed
    OtherPending,    // a stopped apply of another patch holds the folder (`backup` names it)
    Failed,          // a failure stopped it (`error`, at `errorWhere`)
    Stopped,         // the tick stopped it
};

// A path the apply could not finish.
struct TApplyFailure {
    std::size_t entry;
    int error;  // ENOTEMPTY: a folder to remove holds what the patch does not remove
};

struct TApplyOutcome {
    TApplyEnd end = TApplyEnd::Failed;
    TPatchManifest manifest;
    std::optional<TArchiveFault> archiveFault;
    TPatchCheck check;
    std::vector<std::size_t> overridden;  // paths in neither state applied under --force
    std::string backup;                   // where what it replaced is kept
    bool resumed = false;                 // a stopped apply of the same patch was finished
    bool placed = false;                  // something in the folder changed (Failed, Stopped)
    std::vector<TApplyFailure> failures;
    int error = 0;
    std::string errorWhere;  // the path or folder behind `error`
};

struct TApplyRequest {
    std::string root;    // DIR
    std::string backup;  // empty: DefaultBackup(root)
    bool force = false;
    bool dryRun = false;
    // Called with each entry once its path holds the patch's state (-v).
    std::function<void(const TPatchEntry& entry)> done;
};

// Applies the archive read from `archive` (a file or a pipe) to request.root.
TApplyOutcome ApplyPatch(int archive, const TApplyRequest& request, const TApplyTick& tick = {});

// Reads the manifest from `archive` and checks request.root against it, nothing written:
// outcome.check tells which state each path holds. Ends Done, Refused or Failed.
TApplyOutcome VerifyPatch(int archive, const std::string& root, const TApplyTick& tick = {});

// The backup's default place: NAME.kestrune-backup-YYYYMMDD-HHMMSS (local time) beside `root`.
std::string DefaultBackup(const std::string& root);

// Seams for the crash tests: `at` is called at each point an apply or an undo can be stopped
// (the journal written, each file staged, kept, placed or removed...), with the point's name.
struct TApplyHooks {
    std::function<void(std::string_view point)> at;
};
TApplyHooks& ApplyHooks();

}  // namespace kestrune
