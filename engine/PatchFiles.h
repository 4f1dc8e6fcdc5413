#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "Result.h"

namespace kestrune {

// The file operations that apply and undo share, each on a name in an open folder and never
// through a link at its end.

// Whether this process can give files to other owners (it runs as root).
bool CanKeepOwners();

// Gives the entry `name` in `folder` (the folder's own descriptor when `name` is empty) the owner
// and group an archive names: by name where the system knows it, else by number, as tar does; then
// the permission bits of `mode`, whose set-user-ID and set-group-ID bits are dropped where the
// owner could not be given (not root, or the change failed), so that nothing is set-id to
// someone it should not be. A link gets its owner only: links have no bits of their own.
// Fails with the errno of a failed chmod.
TResult<void> SetOwnerAndMode(int folder, const std::string& name, std::uint32_t mode,
                              const std::string& owner, const std::string& group, std::uint32_t uid,
                              std::uint32_t gid);

// Sets the last-write time (and the access time, the same where none is given) of `name` in
// `folder`, not following a link.
TResult<void> SetTimes(int folder, const std::string& name, const std::timespec& lastWrite,
                       const std::optional<std::timespec>& lastAccess = std::nullopt);

// Puts a second name for the entry `from` of `fromFolder` at `to` in `toFolder`, over whatever
// file stands there: a hard link where both lie on one file system and the system allows it,
// else a copy that keeps the bytes, mode, times and, as root, the owner (links and files; a
// FIFO or device only as a hard link). The new name is not yet durable.
TResult<void> LinkOrCopy(int fromFolder, const std::string& from, int toFolder,
                         const std::string& to);

// Removes `name` in `folder` and everything below it, never through a link; ENOENT is success.
TResult<void> RemoveTree(int folder, const std::string& name);

// syncfs(2) of the file system `fd` lies on: one journal commit and one device flush for every
// file written there. Whether it reports a failed write-back of each is SyncfsReportsWriteErrors
// (FolderTree.h); where it does not, the caller syncs each file itself.
TResult<void> SyncFileSystem(int fd);

}  // namespace kestrune
