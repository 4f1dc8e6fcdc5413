#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Fd.h"
#include "Result.h"

namespace kestrune {

// How a folder below a root was reached.
enum class TReach {
    Opened,
    ThroughLink,  // a component is a symbolic link
    Failed,       // missing (in a tree that only reads), not a folder, no permission, ...
};

struct TFolder {
    TReach reach = TReach::Failed;
    int fd = -1;    // when Opened: valid until the next Open or Clear of the same tree
    int error = 0;  // the errno behind a failure
    // When Opened: holds `fd` open for as long as it is held, also once the tree has closed the
    // folder, for work on the folder that outlasts the next Open (a copy staged on another
    // thread).
    std::shared_ptr<const TFd> handle;
};

// A change noted for a line that could not be made durable, with the errno of the failed sync.
struct TUndurable {
    std::size_t line;
    int error;
};

// Noted for no line in particular.
constexpr std::size_t kNoLine = static_cast<std::size_t>(-1);

// The folders below one root folder, each reached without following a symbolic link on the way
// (OpenBeneath), so that nothing reached through them lies outside the root. Folders
// once opened are kept open for the names that follow: a patch list comes in walk order, where
// neighbours share their folders. When more are wanted than may be kept, the least recently used
// folder is closed first. Not safe from two threads.
class TFolderTree {
  public:
    enum class TMode {
        Read,   // folders are opened for lookups only
        Write,  // missing folders are created, and folders are opened so that they can be synced
    };

    // `root` is the root folder's descriptor, owned by the tree, or why it could not be opened,
    // which every Open then reports. At most `keptFolders` folders are kept open; once
    // `changedFolders` folders are noted as changed, they are synced at once.
    TFolderTree(TResult<TFd> root, TMode mode, std::size_t keptFolders, std::size_t changedFolders);

    // Opens the folder `relative` below the root, at its place (PlaceOf: empty and "."
    // components name nothing), through OpenBeneath; a ".." component fails with EXDEV, which the
    // export refuses before. An empty text is the root itself. In Write mode missing folders are
    // created, and every folder an entry was made in is noted, for `line`.
    TFolder Open(std::string_view relative, std::size_t line = kNoLine);

    // Notes the folder `fd` as changed (an entry made, renamed or removed in it) for `line`, so
    // that SyncChanged makes the change durable. Once many folders are noted they are synced at
    // once, to keep the number of open descriptors bounded. `known`: what fstat of `fd` gives,
    // where the caller has it already.
    void NoteChanged(int fd, std::size_t line = kNoLine, const struct stat* known = nullptr);
    std::size_t ChangedCount() const { return changed_.size(); }

    // Makes every noted change durable (SyncDurably of the noted folders) and forgets the notes.
    void SyncChanged();
    // The noted folders, for a caller that makes them durable along with other descriptors, and
    // forgetting them once it has: `errors` holds the outcome of each one's sync, in the same
    // order.
    std::vector<int> ChangedFolders() const;
    // The devices of the noted folders, in the same order.
    std::vector<dev_t> ChangedDevices() const;
    void ForgetChanged(const std::vector<int>& errors);

    // The lines whose noted changes could not be made durable since the last call, each once per
    // failed folder. A folder that cannot be synced at all (EBADF, EINVAL: opened only for
    // lookups, or a file system without folder syncs) counts as synced.
    std::vector<TUndurable> TakeUndurable() { return std::exchange(undurable_, {}); }

    // Closes the folders kept open, the root and the noted ones excepted.
    void Clear() {
        kept_.clear();
        ages_.clear();
    }

  private:
    using THandle = std::shared_ptr<const TFd>;
    struct TKept {
        THandle fd;
        std::list<const std::string*>::iterator age;
    };
    using TKeptMap = std::unordered_map<std::string, TKept>;

    // The kept folder `key`, now the most recently used; nullptr when it is not kept.
    TKept* Use(const std::string& key);
    // Keeps `fd` open as the folder `key`. When as many are kept as may be, the least recently
    // used one goes first, unless it is a folder on the way to `key`, which the open in progress
    // still stands on; when every kept folder is on that way, `fd` is not kept. Its handle
    // either way; `kept` tells which.
    THandle Keep(std::string key, TFd fd, bool& kept);
    TFolder Opened(std::string key, TFd fd);
    // Notes `lines` as undurable when `error` is a failure to sync their folder.
    void Synced(const std::vector<std::size_t>& lines, int error);

    THandle root_;
    int rootError_;
    TMode mode_;
    std::size_t keptFolders_;
    std::size_t changedFolders_;
    // The folders kept open, by their relative name (components joined by "/"), and their keys
    // from the most recently used to the least.
    TKeptMap kept_;
    std::list<const std::string*> ages_;
    // The folder last opened when it could not be kept: valid, as Open promises, until the next.
    THandle unkept_;
    struct TChanged {
        dev_t device;
        ino_t inode;
        TFd fd;
        std::vector<std::size_t> lines;  // whose changes in the folder wait for its sync
    };
    std::vector<TChanged> changed_;
    std::unordered_multimap<ino_t, std::size_t> changedByInode_;  // index in changed_
    std::vector<TUndurable> undurable_;
};

// A device not known: SyncDurably looks the descriptor at.
constexpr dev_t kUnknownDevice = static_cast<dev_t>(-1);

// Makes durable what was written to each of `fds`, files or folders: each one fsynced where there
// are only a few, else each file system they lie on synced once (syncfs), which costs one journal
// commit and one device flush rather than one of each per descriptor. Returns, for each one, 0 or
// the errno of its failure; where a syncfs fails, its descriptors are fsynced one by one so that
// the failure falls on the ones it concerns. `devices`, where given, holds the device each
// descriptor lies on (or kUnknownDevice), which spares looking at each.
std::vector<int> SyncDurably(const std::vector<int>& fds, const std::vector<dev_t>& devices = {});

// Whether syncfs reports the failed write-back of any file on its file system since the
// descriptor it was called on was opened (Linux 5.8 on): a batch made durable by SyncDurably then
// needs no wait for each file's data of its own to learn of a failed write.
bool SyncfsReportsWriteErrors();

}  // namespace kestrune
