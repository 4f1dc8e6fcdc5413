#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "CopyFailure.h"
#include "Fd.h"
#include "Result.h"

namespace kestrune {

// Why one file did not copy, with the errno where there is one.
using TCopyError = TFailure<TCopyFailure>;

// The copy's progress within one file: called after each piece of its data with the bytes of the
// file done so far (holes count as done). Returning false abandons the copy.
using TCopyPulse = std::function<bool(std::uint64_t bytesDone)>;

// A folder that copies are staged in: one descriptor, shared by every copy staged there.
using TTargetFolder = std::shared_ptr<const TFd>;

// A copy of one file or link written beside its target, and not yet in place: a file as an unnamed
// file (O_TMPFILE) where the file system has them, so that no partial copy ever has a name, and
// otherwise, like a link, under a temporary name. The temporary is removed when the object goes,
// unless it was put in place.
class TStagedCopy {
  public:
    TStagedCopy(TTargetFolder folder, std::string temporary, std::string target, TFd file);
    ~TStagedCopy();
    TStagedCopy(TStagedCopy&& other) noexcept;
    TStagedCopy& operator=(TStagedCopy&&) = delete;
    TStagedCopy(const TStagedCopy&) = delete;
    TStagedCopy& operator=(const TStagedCopy&) = delete;

    // Waits until the temporary's data has reached the device; fails with the errno of a failed
    // write. A copy without data (an empty file, a link) has none to wait for; any other, a
    // clone included, is waited for.
    TResult<void> WaitForData();
    // It has data, written or cloned, whose write-back may still be under way.
    void NoteDataWritten() { dataWritten_ = true; }
    // Makes the temporary durable, its data with its size, mode and time. Where many files are
    // made durable at once, SyncDurably (FolderTree.h) does it for less.
    TResult<void> Sync();
    // The temporary's descriptor, open for writing; -1 for a link.
    int File() const { return file_.Get(); }
    // Gives an unnamed temporary the target's name where no entry has it, else its temporary
    // name, then renames the temporary over the target. Naming and rename are durable once the
    // folder is synced; a kill between the two leaves the complete copy under its temporary name.
    // What stands at the target is kept, and the copy fails, where it is a file that grants no
    // write (ReadOnlyKept) or a folder (NotWritable, EISDIR); otherwise a failure is NotWritable.
    TResult<void, TCopyFailure> PutInPlace();
    // The target's folder.
    int Folder() const { return folder_->Get(); }

  private:
    TTargetFolder folder_;
    std::string temporary_;  // empty while the file is unnamed
    std::string target_;
    TFd file_;  // the temporary, open for writing; none for a link
    bool placed_ = false;
    bool dataWritten_ = false;
};

// StageCopy stopped when its pulse asked it to: nothing was copied and no temporary is left.
struct TAbandoned {};

// What StageCopy did: exactly one of a staged copy, a failure, or abandoned.
using TStaged = std::variant<TStagedCopy, TCopyError, TAbandoned>;

// Copies the file, symbolic link or nothing named `name` in the folder `source` to a temporary
// file in the folder `target`, to be put in place under the same name. Contents, permission bits
// and the last-write time are kept; holes stay holes; a link is recreated with the same target
// and its own time (where that time cannot be set, the link fails as a file would).
// Run as root, the copy keeps the source's owner and group, a link's included; a copy whose owner
// or group differs from the source's loses its set-user-ID and set-group-ID bits.
// A copy that ends before the source's size is checked against the source: only a source that
// got shorter gives a shorter copy. What stands at the target is looked at when the copy is put in
// place (a file that grants no write is kept there). A FIFO, socket or device source is refused
// without being opened in a way that could block. A large file's write-back starts as it is
// written; a small one's is left to the sync that makes it durable.
// `measuredRegular`: the caller found a regular file there a moment ago, so the source is opened
// at once, without being looked at first; should it be something else by now, it is looked at
// as without.
TStaged StageCopy(int source, const std::string& name, const TTargetFolder& target,
                  const TCopyPulse& pulse, bool measuredRegular = false);

}  // namespace kestrune
