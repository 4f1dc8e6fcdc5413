#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "PatchApply.h"
#include "PatchJournal.h"
#include "PatchManifest.h"

namespace kestrune {

// `apply --undo BACKUP DIR`: the folder put back as it was before the apply whose backup BACKUP
// is, from the backup's copy of the manifest and its undo record (PatchJournal.h), whether the
// apply ended or was stopped at any point. In order: what the patch added or replaced with another
// type, removed where it still holds the patch's state (else listed and left); the folders it
// created, removed where empty (else listed and left); every kept entry put back (a hard link
// from the backup, or a copy, renamed into place; folders made again with their owner, mode and
// time); the changed folders' times set back; the apply's work folder removed; all synced. Each
// step looks before it acts, so an undo stopped at any point can be run again. The backup stays.

enum class TUndoEnd {
    Done,            // the folder holds what it held before (but for `left`)
    NothingApplied,  // the apply had placed nothing yet: only its work folder was removed
    NotABackup,      // BACKUP holds no whole undo record and no stopped apply names it
    DryRun,
    Failed,   // `error` at `errorWhere`
    Stopped,  // the tick stopped it: run it again
};

struct TUndoOutcome {
    TUndoEnd end = TUndoEnd::Failed;
    TPatchManifest manifest;
    std::vector<TKept> kept;  // the undo record's, one per manifest entry
    TPatchCheck check;        // what the folder held when the undo began
    // Paths left as they stand: what the patch added holds something else now (EEXIST), a
    // folder it created holds what it did not bring (ENOTEMPTY).
    std::vector<TApplyFailure> left;
    int error = 0;
    std::string errorWhere;
    bool changed = false;  // something in the folder was changed (Failed, Stopped)
};

struct TUndoRequest {
    std::string backup;
    std::string root;
    bool dryRun = false;
    // Called with each entry once its path holds its state before the patch again (-v).
    std::function<void(const TPatchEntry& entry)> done;
};

TUndoOutcome UndoPatch(const TUndoRequest& request, const TApplyTick& tick = {});

}  // namespace kestrune
