#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Progress.h"
#include "Result.h"
#include "Snapshot.h"

namespace kestrune {

// A snapshot saved as text in the mtree(5) format, the one `bsdtar --format=mtree` writes and the
// `mtree` tool verifies:
//
//     #mtree
//     #kestrune-snapshot 1
//     #	   tree: /opt/app
//     . type=dir
//     ./readme.txt type=file time=1600000000.5 size=120 sha256digest=9f86d0...
//     ./data type=dir
//     ./data/maps type=dir
//     ./data/maps/a\040b.dat type=file time=-2.500000000 size=0
//     ./data/empty type=dir
//     ./data/current type=link time=1600000000.0 link=maps
//     #kestrune-entries 3
//
// One line per entry in the snapshot's order, its name as a full path below the root, "./" in
// front. A `type=dir` line (no time) stands for the root and for each folder, empty ones
// included, before the folder's first entry: the `mtree` tool refuses a path whose folders it has
// not seen, and reports a folder the file leaves out. `tree:` names the folder the snapshot was
// taken of, escaped as names are; `link=` is a link's target, escaped the same way;
// `sha256digest=` is a file's digest where one was worked out. `time=` is the last-write time as
// seconds, a dot and the nanoseconds as a plain integer
// (".5" is 5 ns; a time before 1970 is the floor second and a positive nanosecond part). Every byte
// of a name outside "!".."~", and "#", "\", "*", "?", "[", is written as a backslash and three
// octal digits, as both tools do, so no glob character turns a name into a pattern for `mtree`.
// The second line marks a file this program wrote, and the last line counts its entries (folder
// lines not counted); mtree readers skip both as comments, as they do the tree's line.

// What went wrong with a snapshot file.
enum class TSnapshotFault {
    CannotRead,     // the file could not be opened or read (errno in `error`)
    Empty,          // the file holds nothing
    NotSnapshot,    // the first line is not "#mtree"
    NoLineEnd,      // the last line has no line end: the file was cut short
    Truncated,      // the file ends before its last line: it was cut short
    CountMismatch,  // the last line counts another number of entries than the file holds
    AfterEnd,       // something follows the last line
    BadEscape,      // a backslash not followed by three octal digits or a vis(3) letter escape
    NulInName,      // a NUL byte, raw or escaped, which no name can hold
    BadName,        // an empty name, or an empty or "." component in the middle of one
    ClimbsOut,      // a ".." component, or a ".." line at the root
    Absolute,       // a name with a leading "/"
    NoType,         // an entry without `type=`, after `/set`
    UnknownType,    // a `type=` other than file, link, fifo, socket, char, block, dir
    NoTime,         // an entry (not a folder) without `time=`, after `/set`
    BadTime,        // a `time=` that is not seconds[.nanoseconds]
    BadSize,        // a `size=` that is not a number of bytes
    BadDigest,      // a `sha256digest=` that is not 64 hexadecimal digits
    Stopped,        // the tick asked the load to stop
};

struct TSnapshotLoadOutcome {
    // Nothing when the file loaded. Otherwise the fault, with the 1-based line it is about (0 for
    // the whole file) and errno for CannotRead.
    std::optional<TSnapshotFault> fault;
    std::size_t line = 0;
    int error = 0;
    // The file carries this program's mark, so it was checked for being whole.
    bool own = false;
};

// Replaces `target` with a snapshot that keeps details (TSnapshot::WithDetails), holding, in the
// order of the file, one entry per line of the file at `path` but the root's, named by its path
// below the root without "./": a folder for a `type=dir` line, otherwise an entry with the stamp
// and time of its `time=`, its type, its `size=` (kSizeUnknown without one), its `link=` and its
// `sha256digest=`. The header's `tree:` becomes the snapshot's Tree(). Comments, `/set` and
// `/unset` lines are taken into account and add no entry; a name without "/" is read in the
// classic form, relative to the folder of the last such folder line and "..". Other keywords are
// skipped. A file this program
// wrote must be whole: its last line present, counting the entries before it. On a fault `target`
// is left as it was. `tick` runs with Step after every kTickInterval entries, with Pulse when the
// tick period has passed and when a signal interrupts a read; false stops the load. A large file
// this program wrote is parsed in parts at once, one a usable core (UsableCores), the first on the
// caller's thread and the others on workers, with the same outcome as in one part; the tick
// always runs on the caller's thread.
//
// With `keep`, only the entries whose name it answers true for are kept (a command that needs a
// few paths of a large file spares the rest their room and their hashing); every line is read
// and checked all the same, and the snapshot HasDigests when any line held one. `keep` is called
// from the workers too.
using TKeepEntry = std::function<bool(std::string_view name)>;
TSnapshotLoadOutcome LoadSnapshotFile(const std::string& path, TSnapshot& target,
                                      const TProgressTick& tick, const TKeepEntry& keep = {});

// Makes LoadSnapshotFile cut every file, however small, into `parts` parts where it can, so that
// tests can place the cuts; 0 lets the cores and the file's size decide again.
void LoadSnapshotInPartsForTests(unsigned parts);

// LoadSnapshotFile's load of the file that `fd` reads (standard input, a pipe), read once from
// where the descriptor stands to its end, in order, on the caller's thread. The descriptor stays
// open.
TSnapshotLoadOutcome LoadSnapshotStream(int fd, TSnapshot& target, const TProgressTick& tick,
                                        const TKeepEntry& keep = {});

// Whether `path` is a regular file whose first line is an mtree file's ("#mtree", alone or
// followed by a blank): a file to load as a snapshot rather than a name of something else. Reads
// at most its first few bytes; false when it cannot be read.
bool IsSnapshotFile(const std::string& path);

// The folder the snapshot file at `path` was taken of, from its header's `tree:` line, read
// without loading the rest; nothing when the header names none (or the file is no snapshot,
// which loading it will tell). Fails with the errno when the file cannot be read.
TResult<std::optional<std::string>> ReadSnapshotTree(const std::string& path);

struct TSnapshotWriteOutcome {
    std::size_t written = 0;  // entry lines, folders not counted
    int error = 0;            // errno of a failed write: what was written is incomplete
    bool stopped = false;
};

// Writes `snapshot`, which keeps details, to `fd` in the format above, with its Tree(), folders,
// and each entry's type, time, size, link target and digest as the snapshot holds them. Nothing
// is read again from the tree, so the file says exactly what the snapshot recorded, and a loaded
// snapshot is written back as the file it came from (if that file was written here). Entries of
// an unknown type are left out. `tick` runs with Step after every kTickInterval entries and with
// Pulse when the tick period has passed; false stops the writing.
TSnapshotWriteOutcome WriteSnapshotFile(int fd, const TSnapshot& snapshot,
                                        const TProgressTick& tick);

struct TSnapshotSaveOutcome {
    int error = 0;  // errno of the failure; the file at the path was left as it was
    bool stopped = false;
};

// Writes `snapshot` as WriteSnapshotFile does to a file at `path` that appears whole or not at
// all (TOutputFile): a temporary beside it, made durable and renamed over it. Reads `snapshot`
// only, so other threads may read it meanwhile.
TSnapshotSaveOutcome SaveSnapshotFile(const std::string& path, const TSnapshot& snapshot,
                                      const TProgressTick& tick);

// The tree a snapshot of the folder `root` records: `root` made absolute, without a trailing "/",
// links not resolved, so that it names the folder the user named.
std::string SnapshotTreeOf(const std::string& root);

// `name` in the escaped form the file uses, appended to `out`.
void AppendEscapedName(std::string& out, std::string_view name);

// `time=`'s value for a time, and the time a value stands for (nothing when it is not a number
// of that form, or out of range).
std::string FormatFileTime(const std::timespec& time);
std::optional<std::timespec> ParseFileTime(std::string_view value);

// A digest as `sha256digest=` writes it: 64 lower-case hexadecimal digits.
std::string FormatDigest(const TDigest& digest);

}  // namespace kestrune
