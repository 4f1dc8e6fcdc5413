#pragma once

#include <optional>
#include <string>

#include "ChangeRule.h"
#include "CommandContext.h"
#include "Snapshot.h"
#include "SnapshotFile.h"

namespace kestrune::cli {

// The second scan as `changes` and `pack` make it: the snapshot file loaded on a thread of its
// own while the folder is walked, and by content, the files the rule must read digested beside
// the walk once the file is in.

struct TChangeScan {
    TSnapshot before = TSnapshot::WithDetails();
    TSnapshot after = TSnapshot::WithDetails();
    TChangeRule rule = TChangeRule::Time;  // RuleOfChanges
    bool leftOut = false;  // the walk or a digest left something out, already reported
};

// What ScanChanges does beyond the load.
struct TScanChangesHow {
    bool walk = true;      // without it, the snapshot file is only loaded
    bool contents = true;  // the comparison will need the digests its rule reads (not --removed)
    TKeepEntry keep;       // without a walk, the only entries of the snapshot file to keep
};

// Loads the snapshot file `file` ("-": standard input, named `fileName` in messages) into
// `scan.before` and walks `root` into `scan.after`, checking the output's place (-o) before the
// walk; by the content rule, also reads the files the comparison needs. Nothing when it is done,
// with what it left out reported; otherwise the status to exit with, the reason reported: the
// file first, then the folder, then the output's place, as one after the other would tell them.
std::optional<int> ScanChanges(TContext& context, const std::string& file,
                               const std::string& fileName, const std::string& root,
                               TChangeScan& scan, TScanChangesHow how = {});

}  // namespace kestrune::cli
