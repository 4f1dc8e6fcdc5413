#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Export.h"
#include "PatchArchiveReader.h"
#include "PatchManifest.h"

namespace kestrune {

// Why an archive is refused: an entry that could place something outside the folder, or that is
// not what the manifest says the patch holds. Each refuses the whole archive before anything is
// placed.
enum class TArchiveFaultKind {
    Unreadable,      // libarchive could not read it (`detail`)
    NoManifest,      // the first entry is not the manifest
    BadManifest,     // the manifest's text is refused (`detail`: line and why)
    SecondManifest,  // a manifest after the first
    HardLink,        // a hard link entry
    Special,         // a device, FIFO or socket
    NotInManifest,   // a name the manifest does not list (`..`, absolute names and the like too)
    WrongType,       // an entry whose type is not the manifest's, or for a path it removes
    Twice,           // the same path a second time
    SizeDiffers,     // bytes, or a header's size, other than the manifest's size
    DigestDiffers,   // bytes whose digest is not the manifest's
    LinkDiffers,     // a link target other than the manifest's
    Missing,         // a path the manifest adds that the archive lacks
};

struct TArchiveFault {
    TArchiveFaultKind kind;
    std::string name;    // the entry's, as the archive or the manifest spells it
    std::string detail;  // libarchive's words, or the manifest's fault
    int error = 0;
};

// The folder entries of the archive, kept for their owner, mode and times, which are set once
// what is below them is in place.
struct TFolderHeader {
    std::size_t entry;  // in the manifest
    TArchiveEntry header;
};

struct TStageOutcome {
    std::optional<TArchiveFault> fault;
    int error = 0;           // errno of a failed write of a staged file: nothing usable
    std::string errorWhere;  // the entry's name
    bool stopped = false;
    std::vector<TFolderHeader> folders;
};

// Reads the entries after the manifest from `reader` and checks each against `manifest` (refusing
// the archive at the first fault), and stages those `wanted` names in the open folder `stage`,
// entry i under the name "i": a file with its bytes, owner and group as root, mode and times, a
// link as a link. -1 as `stage` only checks (a dry run). A staged file's bytes are hashed as they
// are written; where syncfs cannot tell of a failed write-back each one is synced here, else the
// caller syncs them at once. `progress` moves with the files and bytes; `tick` may stop it.
TStageOutcome StagePatch(TPatchArchiveReader& reader, const TPatchManifest& manifest, int stage,
                         const std::vector<bool>& wanted, TExportProgress& progress,
                         const std::function<bool()>& tick);

// The last-write time an entry is placed with: the manifest's, to the nanosecond whatever the
// archive's format keeps (zip and cpio keep seconds), else the archive's.
std::optional<std::timespec> TimeOf(const TPatchEntry& entry, const TArchiveEntry& header);

// The name entry `index` is staged under.
std::string StagedName(std::size_t index);

}  // namespace kestrune
