#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CopyFailure.h"
#include "Fd.h"
#include "Result.h"
#include "Snapshot.h"
#include "Ticker.h"

namespace kestrune {

// What a pack reads of its lines before it needs the before snapshot, read on every core: what
// stands at each line and, for a regular file, its digest. The command line starts it before it
// loads the snapshot file, so that the files are read while the file is parsed; the pack then
// takes what it found (PatchPack.h).

// Why a path cannot be packed as it stands, with the errno that tells more where there is one.
using TLookFailure = std::pair<TCopyFailure, int>;

// Looks at paths below an open folder, following no link on the way or at the end, and keeps the
// folder of the last path open for the next, which in walk order mostly shares it. One thread's.
class TBeneathLook {
  public:
    explicit TBeneathLook(int root) : root_(root) {}

    // The folder that holds `place`, open below the root through no link; valid until the next
    // call.
    TResult<int> FolderOf(std::string_view place);

    // What stands at `place`, as lstat tells it, or why it cannot be packed: missing (ENOENT or
    // ENOTDIR on the way), through a link, unreadable, or a device, FIFO or socket.
    std::optional<TLookFailure> Look(std::string_view place, struct stat& st);

  private:
    int root_;
    TFd folder_;
    std::string folderName_;
};

// What the first read of a regular file found: its digest and size, and its bytes where it is
// small enough to keep for the archive, so that the archive holds the very bytes the digest names.
struct TFirstRead {
    TDigest digest{};
    std::uint64_t size = 0;
    std::string bytes;  // where `kept`
    bool kept = false;
    int error = 0;  // errno of a failed open or read; EINVAL when it is no regular file by then
};

// One line as the read-ahead found it.
struct TLineRead {
    bool looked = false;              // false for a name it does not look at (see below)
    std::optional<TLookFailure> why;  // why it cannot be packed; none when `st` tells what it is
    struct stat st {};                // where `why` is none
    TFirstRead read;                  // for a regular file, once read
};

// The files whose bytes the first read keeps for the archive, up to a budget in all: read once,
// they cannot change between their digest and the archive. Larger ones are read again.
constexpr std::uint64_t kKeepLargest = std::uint64_t{1} << 20;
constexpr std::uint64_t kKeepBudget = std::uint64_t{256} << 20;

// Reads the lines `names` (as a list names them: "name", "name/" for a folder) below `root`:
// first what stands at each, then every regular file, on a pool sized by the usable cores, run by
// a thread of its own where one can be started, and otherwise by the first wait. A name that holds
// a NUL byte or climbs out of the root is not looked at. Files are opened below the root through
// no link, and a FIFO that replaced a file is never waited for.
class TPackReadAhead {
  public:
    TPackReadAhead(const std::string& root, std::vector<std::string> names);
    // Stops what is left and waits for it.
    ~TPackReadAhead();
    TPackReadAhead(const TPackReadAhead&) = delete;
    TPackReadAhead& operator=(const TPackReadAhead&) = delete;

    // Waits until every line has been looked at (Looked) or every file read too (Read), pulsing
    // `ticker` meanwhile. False as soon as the ticker asks to stop (the reads go on until Stop),
    // and once Stop cut them short: what it found is then not to be used.
    bool WaitLooked(TTicker& ticker);
    bool WaitRead(TTicker& ticker);

    // Leaves unread what is not read yet and waits for the reads running.
    void Stop();

    // The errno of the root's open, or 0; where it failed, no line is looked at.
    int RootError() const { return rootError_; }

    // The line `name` as found, once WaitLooked (its `read`, once WaitRead) answered true; null
    // for a name not handed in. Where a name was handed in twice, the first.
    TLineRead* Find(std::string_view name);

    // Bytes read so far, from any thread.
    std::uint64_t BytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }

  private:
    enum class TStage { Looking, Reading, Done };

    // Looks, then reads; with `ticker` where it runs on the waiting thread. False when that
    // ticker stopped it.
    bool Run(TTicker* ticker);
    void LookAt(std::size_t begin, std::size_t end);
    void ReadFirst(TLineRead& line, std::string_view place);
    void Reached(TStage stage);
    bool WaitFor(TStage stage, TTicker& ticker);

    const std::vector<std::string> names_;
    std::vector<std::string> places_;  // each name's place below the root; empty: not looked at
    std::vector<TLineRead> lines_;
    std::unordered_map<std::string_view, std::size_t> byName_;
    TFd root_;
    int rootError_ = 0;

    std::atomic<std::uint64_t> keptBytes_{0};
    std::atomic<std::uint64_t> bytesRead_{0};
    std::atomic<bool> stop_{false};

    std::mutex mutex_;
    std::condition_variable reached_;
    TStage stage_ = TStage::Looking;
    bool cut_ = false;      // stopped before the end
    bool ranHere_ = false;  // without a thread, the first wait runs it
    std::thread thread_;
};

}  // namespace kestrune
