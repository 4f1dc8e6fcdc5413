#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CopyFailure.h"

namespace kestrune {

struct TExportFailure {
    std::size_t line;  // 0-based index in the list
    std::string name;  // the line as it reads
    TCopyFailure reason;
    int error = 0;  // errno behind it, where there is one
};

// Why an export ended before copying anything.
enum class TExportError {
    // No destination at all, or a relative one whose first folder is missing: the folder
    // creation would have to climb to a folder without a name.
    CannotCreateDestination,
    // With TExportOptions::refuseUnusableRoot: the destination root cannot be used at all (a file
    // stands in its place or on its way, it cannot be created or opened, it cannot be written,
    // its file system is read-only), with the errno in `rootError`.
    DestinationUnusable,
};

struct TExportOutcome {
    std::size_t copied = 0;
    std::vector<TExportFailure> failures;
    // Set when the export ended before copying anything; the caller words it.
    std::optional<TExportError> error;
    int rootError = 0;  // errno behind DestinationUnusable
    // The tick asked the export to stop; the lines before the one under way are done.
    bool stopped = false;
};

// Where an export stands, for its progress tick.
struct TExportProgress {
    std::size_t filesDone = 0;   // lines handled, copied or not
    std::size_t filesTotal = 0;  // lines in the list
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;  // of the listed sources, as they measured when the export began
};

// The export's progress tick: called once with the totals before the first line, after each line,
// and at least every kTickPeriod (Progress.h) during a long copy or while a batch's data is written
// out. Returning false stops the export cleanly: the file under way is abandoned and its temporary
// removed, what was copied before it stays and is made durable (a false answered while a batch is
// written out takes effect once that batch is in place). An empty function means no ticks.
// The tick always runs on the caller's thread. While a large copy or a batch's writing out runs on
// a second thread, the tick is all the caller's thread does: it reads only the progress the second
// thread publishes, and the export's state (its folders, its batch and the outcome) is touched by
// the second thread alone until it has been joined. Small files are staged on a pool of threads
// (one for each other core) and the caller's at once (TCopyQueue), each touching only the copies
// it stages; the sources are measured, and a batch's copies put in place, on the same pool, each
// thread with the lines of its own; the lines are still handled, and their folders made, on the
// caller's thread in their order.
using TExportTick = std::function<bool(const TExportProgress&)>;

// How an export treats its destination root, where the command line and the window differ.
struct TExportOptions {
    // A relative root is created with all its missing parents against the working folder, as
    // `mkdir -p` does. Without it, a relative root whose first folder is missing is
    // CannotCreateDestination (the window's rule).
    bool createRelativeRoot = false;
    // A root that cannot be used at all ends the export before its first line, as
    // DestinationUnusable. Without it, every line fails on its own with the root's reason.
    bool refuseUnusableRoot = false;
    // Called on the caller's thread with the index of each line once it is in place: a copy
    // once renamed over its target, a folder line once its folder is there; in the order of the
    // lines, a batch at a time. A later failed sync can still fail a line named here.
    std::function<void(std::size_t line)> placed;
};

// Copies every file named by `lines`, each a relative name taken exactly as it reads, from
// `sourceRoot` to the same relative place below `destRoot`, creating the folders it needs there.
// A copy keeps contents, permission bits, the last-write time and its holes; a symbolic link is
// recreated as a link with the same target. Run as root, a copy keeps its owner and group, as
// cp -a and tar do; where they cannot be kept it loses its set-user-ID and set-group-ID bits, as
// with cp, so that no copy is set-id to another owner. Hard links are copied as separate files.
// An empty line, or a line ending in "/", only creates folders and is not a failure. The export
// stops at no failed line: every line that did not copy is handed back with its reason, in the
// order of the lines. However the copies are batched, the lines act in their order, each as if
// the lines before it were done: a line whose target or folders are the target of an earlier line
// finds that copy in place ("a.txt" then "a.txt/x" copies a.txt, and the second line fails as its
// folder is a file).
//
// The destination root is created with its missing parents as its text reads, links included;
// an empty root, or (unless `options` say otherwise) a relative one whose first folder is
// missing, is the outcome's `error` and nothing is written. Below the two roots no line goes
// through a symbolic link: a line whose folders hold one, on either side, fails with ThroughLink,
// so no line reads outside the source or writes outside the destination. Paths are resolved
// relative to open folders, so a target may be longer than PATH_MAX.
//
// Each copy is written to a temporary file beside its target: an unnamed one where the file system
// has them, which gets a name only once it is durable (the target's own where nothing has it yet,
// else a temporary one), so that not even a kill or a power cut leaves a partial copy under a name;
// elsewhere one named from the start, which they can leave.
// Copies are made durable in batches (their data on the device and synced) before they are renamed
// over their targets, and the renames are made durable before the export returns: a crash during an
// export leaves each target as it was or as the complete new file, and after the export has
// returned a crash loses nothing it copied. A line whose copy, rename or new folder could not be
// made durable (its sync failed) fails with NotWritable and the errno, even where the copy already
// stands in place: a crash could still lose it. A failed or abandoned copy leaves no temporary file
// and keeps what was there.
TExportOutcome ExportPatch(const std::string& sourceRoot, const std::string& destRoot,
                           const std::vector<std::string>& lines, const TExportTick& tick = {},
                           const TExportOptions& options = {});

}  // namespace kestrune
