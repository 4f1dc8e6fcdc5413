#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "Mask.h"
#include "Progress.h"
#include "Snapshot.h"

namespace kestrune {

// An entry the walk could not read: its path, built from the root text, and the errno behind it;
// or a folder it would not read, as it is a loop.
struct TUnreadable {
    std::string path;
    int error = 0;
    // The folder is one of the folders above it, reached again through a bind mount; it is not
    // descended into, since what it holds is recorded under the names of the folder above. The
    // error is 0.
    bool loop = false;

    bool operator==(const TUnreadable&) const = default;
};

// What a walk hands back besides the entries it appended.
struct TScanOutcome {
    // Folders that could not be listed, the root included. Each contributed nothing, or only the
    // entries listed before its listing failed.
    std::vector<TUnreadable> unreadableFolders;
    // Entries that were listed but whose type or stamp could not be read (no search permission on
    // their folder, an I/O error). They are not recorded.
    std::vector<TUnreadable> unreadableFiles;
    // The tick asked the walk to stop; the entries appended until then stay.
    bool stopped = false;
};

// Appends to `target` one entry for every file below `root`, at any depth, in walk order:
// depth-first and pre-order, each folder's entries in the order the file system lists them.
// The entry's name is the file's path relative to `root`, components joined by "/" and without a
// leading separator; a root with a trailing "/" gives the same names. Hidden entries count like any
// other. A symbolic link is recorded as an entry of its own with the link's own stamp and is never
// followed, nor is a link ever followed on the way to a folder below the root. FIFOs, sockets and
// devices are recorded like files. Only entries whose names match `mask` are recorded or descended
// into ("*.*" matches every name). No depth is too deep: the walk keeps a bounded share of the
// process's open-file limit and opens a folder again from an ancestor when it has to. A folder that
// is one of its ancestors (same device and inode: a bind mount below itself) is a loop: it is
// handed back among the unreadable folders, marked as a loop, and not descended into.
//
// A target that keeps details (TSnapshot::WithDetails) gets what the walk read of each entry, the
// target of each symbolic link, and an entry for each folder below the root (not the root),
// recorded before the entries below it: an empty folder leaves its trace there. Folders do not
// count towards the ticks' steps.
//
// `target` is not emptied first. `tick` runs with Step after every 1000th recorded file, counted
// across the whole walk, and with Pulse whenever the tick period has passed since its last call,
// however the tree is shaped; when either returns false the walk stops at once. The walk reports
// what it could not read in the outcome and throws only when memory runs out.
//
// Changes made while the walk runs (by other programs, or during a tick, whose event processing
// may do anything) are kept to this promise:
//   - every entry that exists under the same name from the start of the walk to its end is
//     recorded exactly once, with a stamp it had at some moment during the walk;
//   - an entry that is created, removed or renamed during the walk, or lies in a folder that is,
//     may be recorded or not; a folder that vanishes is never reported as unreadable.
// Folders are read ahead of the point the walk has reached, so a change made during a tick may
// or may not show in what the walk records after it.
TScanOutcome ScanFolder(const std::string& root, std::string_view mask, TSnapshot& target,
                        const TProgressTick& tick);

}  // namespace kestrune
