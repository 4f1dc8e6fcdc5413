#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Export.h"
#include "PatchManifest.h"
#include "Snapshot.h"

namespace kestrune {

// The work folder of an apply at the top of the patched folder, and the manifest's name: both
// reserved there.
constexpr std::string_view kApplyFolderName = ".kestrune-apply";

// What a path below the patched folder holds now.
enum class TFoundKind {
    Absent,      // nothing, or a folder on its way is missing or a file
    File,        // a regular file
    Link,        // a symbolic link
    Folder,      // a folder
    Other,       // a FIFO, socket or device
    Unreadable,  // it, or a folder on its way, could not be looked at (`error`)
};

struct TFound {
    TFoundKind kind = TFoundKind::Absent;
    std::uint32_t mode = 0;  // st_mode
    std::uint32_t uid = 0, gid = 0;
    std::uint64_t size = 0;
    std::timespec lastWrite{};
    std::optional<TDigest> digest;  // a file's, where it was worked out (its size matched)
    std::string linkTarget;
    int error = 0;  // Unreadable's errno
};

// One path of the manifest against what the folder holds: whether that is the state the patch
// was cut from, the state it brings, both (a path the patch leaves as it was, such as an
// unchanged file re-stamped) or neither, a conflict.
struct TPathCheck {
    TFound found;
    bool before = false;
    bool after = false;
};

// Why a manifest is refused before the folder is looked at: a name that could lead out of the
// folder or place two entries at one spot.
enum class TNameFaultKind {
    NotBelow,         // empty, absolute, "..", or a component that names nothing
    Reserved,         // .kestrune-patch or .kestrune-apply at the top
    Twice,            // the same name as an earlier entry (`other`)
    BelowPatchLink,   // below a link (or a file) that the patch itself places (`other`)
    CaseClash,        // the same as `other` but for case, where the folder's file system folds it
    BelowFolderLink,  // below a symbolic link in the folder (`other`), which the patch keeps
};

struct TNameFault {
    TNameFaultKind kind;
    std::size_t entry = 0;  // index in the manifest
    std::string other;      // the other name, where there is one
};

struct TPatchCheck {
    std::optional<TNameFault> fault;  // set: nothing else was looked at
    std::vector<TPathCheck> paths;    // one per manifest entry, in its order
    bool stopped = false;             // the tick asked to stop

    // Every path in the state the patch brings / the state it was cut from.
    bool Applied() const;
    bool Pristine() const;
    // The entries in neither state, in the manifest's order.
    std::vector<std::size_t> Conflicts() const;
};

// A manifest entry's name without the "/" that ends a folder's.
std::string_view PlaceOfEntry(const TPatchEntry& entry);

// Whether the file system of the open folder `fd` treats names alike but for case as one
// (an ext4 or f2fs folder with casefold on, vfat, exFAT, NTFS, SMB shares).
bool FoldsCase(int fd);

// The names of `manifest` held to the rules above (TNameFault), DIR's links aside: nothing when
// every one passes. `foldsCase`: whether names alike but for case clash.
std::optional<TNameFault> CheckNames(const TPatchManifest& manifest, bool foldsCase);

// Looks at every path of `manifest` below the folder `root` (never through a link; nothing is
// written), the names checked first (CheckNames, then BelowFolderLink). A file whose size is the
// one a state expects is read for its digest, on worker threads. `tick` is called as the
// export's is, with the paths looked at as files and the bytes read; its false stops the check.
// `root` that cannot be opened is every path Unreadable.
TPatchCheck CheckPatch(const std::string& root, const TPatchManifest& manifest,
                       const TExportTick& tick = {});

// Whether `found` is the state `state` describes: the type, and a file's size and digest (without
// a digest, its size and time where `state` has one), a link's target; mode bits are not compared.
bool Holds(const TFound& found, const std::optional<TPatchState>& state);

}  // namespace kestrune
