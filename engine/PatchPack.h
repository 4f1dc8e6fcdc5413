#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Export.h"
#include "PackReadAhead.h"
#include "PatchManifest.h"
#include "Snapshot.h"

namespace kestrune {

// The patch in one file: the paths a patch touches, packed from the patched folder into one
// archive with libarchive, its manifest (PatchManifest.h) first.

enum class TPatchFormat { Tar, TarGz, TarXz, TarZst, Zip };

// The format an output's name asks for by its ending: ".tar", ".tar.gz" or ".tgz", ".tar.xz",
// ".tar.zst", ".zip"; nothing for any other name.
std::optional<TPatchFormat> PatchFormatOf(std::string_view outputName);

struct TPackRequest {
    std::string root;                   // the patched folder
    const TSnapshot* before = nullptr;  // with details: what the paths held before
    std::vector<std::string> lines;     // paths added or replaced (and new folders, "name/")
    std::vector<std::string> removed;   // paths removed ("name/" for a folder)
    int outputFd = -1;                  // where the archive goes (caller opens/commits it)
    TPatchFormat format = TPatchFormat::Tar;
    // What the lines hold, read ahead by the caller below `root` for names that include every
    // line (a caller that loads the snapshot meanwhile); null: the pack reads them itself.
    TPackReadAhead* readAhead = nullptr;
};

struct TPackOutcome {
    std::size_t packed = 0;
    std::vector<TExportFailure> failures;  // lines left out, with the export's reasons
    int error = 0;                         // errno of a failed write of the archive: nothing usable
    // A file changed between its digest and its bytes (its line's failure is Changed): the
    // archive is no patch, as its manifest no longer holds.
    bool changed = false;
    bool stopped = false;
};

// Writes the archive of `request` to its descriptor, which is left open and where it stands
// after the archive: pax for the tar formats (its restricted form keeps no nanoseconds), compressed
// as the format says, or zip. First the manifest, `.kestrune-patch` (0644); then, in the order of
// the lines, a regular file with its bytes, a symbolic link, or a folder, each with its mode, its
// times to the nanosecond and its owner and group (uid/gid and names: run as root, the file's,
// otherwise root's, so that an apply by root gives no file to whoever packed it); before each
// entry, an entry for every folder on its way that the before snapshot lacks, with its own mode and
// times, so that the patch creates every folder it needs, empty ones included. Removed paths have
// no entry: the manifest names them, after the entries, with every folder they leave that the
// snapshot holds and the tree no longer does (innermost first), whether it held files or not. A
// line naming a folder the snapshot holds already is no change and has no entry. A line that names
// nothing in the folder, climbs out, goes through a link, or names a device, fifo or socket is left
// out (its failure, in the order of the lines); so is a file that cannot be read. Files are opened
// below the root, never through a link, and read for their digests first, on every core, since
// the manifest goes first (by the request's read-ahead, or one of the pack's own); a small file's
// bytes (up to 1 MiB, 256 MiB in all) are kept from that read and written as read, so they are
// what their digest names. A larger one is read again as
// it is written and must give that digest again: a file that changed in between is a failure of
// its line (Changed) and ends the packing with `changed`: the archive written so far is no patch.
// A file that fails to read while it is written ends it the same way, with `error`.
//
// A folder that holds `.kestrune-patch` at its top cannot be packed (`error` is EEXIST, nothing
// written), nor can a request whose before snapshot keeps no details (EINVAL). `tick` runs as the
// export's (Export.h): once with the totals, after each line, and at least every kTickPeriod; false
// stops the packing (`stopped`, what was written is no archive).
//
// `packed`, where given, is told each entry of the manifest on the caller's thread once it is in
// the archive, a removal once the entries before it are.
using TPackedEntry = std::function<void(const TPatchEntry&)>;
TPackOutcome PackPatch(const TPackRequest&, const TExportTick& tick = {},
                       const TPackedEntry& packed = {});

}  // namespace kestrune
