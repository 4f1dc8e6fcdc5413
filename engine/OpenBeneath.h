#pragma once

#include <fcntl.h>

#include <functional>
#include <string_view>

#include "Fd.h"
#include "Result.h"

namespace kestrune {

// How a file whose bytes are read is opened: never following a link at the end, and never
// waiting, since a FIFO that replaced the file since it was looked at must not block the open.
// Once open and found a regular file, the reader may clear O_NONBLOCK.
constexpr int kReadFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// How OpenBeneath opens. The walk and the digests only look; the export's folder trees keep the
// folders they pass for the lines that follow, and its destination creates what is missing.
struct TBeneath {
    // What is opened at the end, and the folders on the way where they are opened one at a time;
    // O_NOFOLLOW and O_CLOEXEC are added to both. A folder on the way is only searched, so O_PATH
    // serves, as it does for one call through openat2: a folder that may be searched but not read
    // is passed the same way both.
    int flags = O_RDONLY | O_DIRECTORY;
    int wayFlags = O_PATH | O_DIRECTORY;
    // The export's destination: a missing folder is made (0777 less the umask) and `made` is told
    // the folder it was made in, whose new entry is to be made durable; a folder that may be
    // written but not read is opened O_PATH, as it still takes entries. With `flags` for a folder.
    bool create = false;
    std::function<void(int folder)> made;
    // Told each folder on the way once it is open, with the name up to it; answers the descriptor
    // to go on from, which the caller holds open until the next folder is open. Unset, the open
    // holds each one that long itself.
    std::function<int(std::string_view through, TFd folder)> reached;
};

// Opens `relative` (components joined by "/") below the open folder `base`, following no link on
// the way or at the end and never leaving `base`: as many names a call as fit in PATH_MAX, through
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, and name by name where that cannot be used
// or fails, which also goes by names longer than PATH_MAX and tells why it failed. A name is
// taken as openat2 takes it: empty and "." components name nothing; a leading "/" or a ".."
// component would leave `base` and fails with EXDEV, as openat2 fails it, before anything is
// opened. A link on the way or at the end fails with ELOOP, whichever way the open went; a
// missing name with ENOENT, a file on the way with ENOTDIR, and so on.
TResult<TFd> OpenBeneath(int base, std::string_view relative, const TBeneath& how);

// False makes OpenBeneath go name by name, as on a kernel without openat2 (or a sandbox whose
// filter lacks it), so that tests can take that way. Not to be changed while an open runs.
void UseOpenat2ForTests(bool use);

}  // namespace kestrune
