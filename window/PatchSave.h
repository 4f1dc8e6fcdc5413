#pragma once

#include <QString>
#include <functional>
#include <string>

#include "Export.h"
#include "PatchPack.h"

// The window's «Сохранить патч одним файлом…»: the archive's save dialog's offer and filters, and
// the pack itself, run on a thread of its own into a file that appears whole or not at all.

// The save dialog's filters, one a format, the first (.tar.gz) the one selected at first.
QString PatchArchiveFilters();

// The name the save dialog offers for a patch of `folder`: "FOLDER-patch.tar.gz".
QString ProposedPatchName(const std::string& folder);

struct TPatchSaveOutcome {
    kestrune::TPackOutcome pack;
    // The errno of a failed write of the archive file: its temporary not created, the pack's own
    // write (pack.error), or its sync and rename. Nothing is left at `path` then, nor where
    // pack.changed or pack.stopped.
    int error = 0;
};

// Packs `request` into a new file at `path`, whose format the request names: written to a
// temporary file beside it, renamed over it once complete and on the disk, and removed on every
// other way out (a failure, a stop), so that `path` holds the whole archive or what it held
// before. The pack runs on a thread of its own while the calling thread runs `tick` with the
// pack's progress every few milliseconds, until the pack has let go; the pack stops at its next
// tick once `tick` has answered false. Where no thread can be started the pack runs on the
// calling thread, which its ticks then call directly. `request.before` must stay as it is until
// the call returns.
TPatchSaveOutcome SavePatch(const std::string& path, kestrune::TPackRequest request,
                            const kestrune::TExportTick& tick);
