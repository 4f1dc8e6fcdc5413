// The export, in the order of this file:
//
//  - the seams (ExportHooks) and the sizes that shape the work: a batch's bytes, the file size
//    copied on a thread of its own, the size staged ahead on the copy queue;
//  - the set of the lines' places (a line's rule and place are RelativePath.h's), the
//    destination's root, made as `mkdir -p` would, and a batch's count of files, from the limit
//    of open files;
//  - the pool's threads and RunSpread, which runs a job over many lines on all of them at once;
//  - TExportRun, one export from start to end: Run (measure the sources on every thread, then
//    each line in turn and a commit whenever a batch is full), Export (one line: its folders,
//    then its copy, staged ahead on the pool, on a thread of its own or here), TakeStaged and
//    Commit (the batch made durable and put in place on the pool, its folders synced),
//    FailUndurable, and WhileTicking (work on a thread of its own while this one ticks);
//  - ExportPatch, which checks the destination's root and runs one.

#include "Export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Background.h"
#include "CopyFile.h"
#include "CopyQueue.h"
#include "ExportHooks.h"
#include "FolderTree.h"
#include "ParentFolder.h"
#include "ProcessLimits.h"
#include "Progress.h"
#include "RelativePath.h"
#include "Result.h"
#include "Ticker.h"
#include "WorkerPool.h"

namespace kestrune {

TExportHooks& ExportHooks() {
    static TExportHooks hooks;
    return hooks;
}

namespace {

// Copies held back before a batch is made durable and put in place: a stop or a crash waits for
// or loses at most this much, and at most this many copies. Each batch costs a sync of its data
// and one of its names (the latter with the next batch's data), so the fewer the better.
constexpr std::uint64_t kBatchBytes = 256u << 20;
constexpr std::size_t kBatchFiles = 16384;
// Small copies staged between two early starts of the destination's write-back (StartWriteBack).
constexpr std::size_t kWriteBackEvery = 1024;
// Lines measured, and copies put in place, as one job of the pool's.
constexpr std::size_t kMeasuredTogether = 256;
constexpr std::size_t kPlacedTogether = 128;
// Files from this size on are copied on a thread of their own while the caller's thread ticks.
constexpr std::uint64_t kCopyAsideBytes = 16u << 20;
// Regular files below this size are staged on the pool's threads and this one (their copy takes
// less than a piece, so they need no pulse), while this thread goes on with the folders of the
// lines that follow.
constexpr std::uint64_t kStageAheadBytes = 1u << 20;

// Lets the set of places be searched by a part of a text without copying it.
struct TPlaceHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view place) const {
        return std::hash<std::string_view>{}(place);
    }
};

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The export's one error without TExportOptions: no destination at all, or a relative one whose
// first folder is missing, as the folder creation of a relative text finds when it climbs to an
// empty parent. `createRelative` makes such a root with its parents instead.
bool RootUnusable(const std::string& root, bool createRelative) {
    if (root.empty()) return true;
    if (root.front() == '/' || createRelative) return false;
    return !IsFolder(root.substr(0, root.find('/')));
}

// Creates the destination root with its missing parents, outermost first, following links: the
// root is the user's own path and may well lead through one. Every folder that was created is
// appended to `created`. Fails with the errno of the level that could not be created.
TResult<void> MakeRoot(std::string folder, std::vector<std::string>& created) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || IsFolder(folder)) return {};
    const std::size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (TResult<void> made = MakeRoot(folder.substr(0, slash), created); !made) return made;
    }
    if (::mkdir(folder.c_str(), 0777) == 0) {
        created.push_back(folder);
        return {};
    }
    if (errno == EEXIST && IsFolder(folder)) return {};
    return Errno(errno);
}

TResult<TFd> OpenRoot(const std::string& path, int flags) {
    TFd fd(::open(path.c_str(), flags | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return Errno(errno);
    return fd;
}

// How many descriptors a batch may hold open, sized from the process's limit: its copies' own,
// the source and target folders its copies hold (one each for every folder, however many copies
// it holds) and the folders noted as changed. The rest of the limit stays for the folders kept
// open and everything else.
std::size_t BatchDescriptors() {
    const std::optional<std::size_t> soft = SoftOpenFileLimit();
    if (!soft) return std::size_t{4} * 4096;
    return std::clamp<std::size_t>(*soft > 256 ? *soft - 256 : 0, 32, 4 * kBatchFiles);
}

// Runs `work(from, to)` over [0, count) in runs of `chunk`, on the pool's threads and this one at
// once, and returns once every run has ended; an exception one of them threw is thrown here.
void RunSpread(TWorkerPool& pool, std::size_t count, std::size_t chunk,
               const std::function<void(std::size_t from, std::size_t to)>& work) {
    std::mutex mutex;
    std::exception_ptr failure;
    for (std::size_t from = 0; from < count; from += chunk) {
        const std::size_t to = std::min(count, from + chunk);
        pool.Submit([&, from, to](TTicker*) {
            try {
                work(from, to);
            } catch (...) {
                const std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
            }
            return true;
        });
    }
    while (pool.RunOneHere()) {
    }
    TTicker quiet{TProgressTick()};  // nothing to tick: the caller's own ticker ticks meanwhile
    pool.WaitTicking(quiet);
    if (failure) std::rethrow_exception(failure);
}

// The pool's threads beside the caller's: one for each other core the process may use, so that
// every core stages copies (each waits on the file system more than it computes, and cold on the
// disk) while the caller makes the folders; at most 7, beyond which 8 cores measured no faster.
unsigned StagingHelpers() {
    return std::clamp(UsableCores(), 2u, 8u) - 1;
}

class TExportRun {
  public:
    TExportRun(const std::string& sourceRoot, const std::string& destRoot,
               const std::vector<std::string>& lines, TExportTick tick,
               const TExportOptions& options)
        : lines_(lines),
          tick_(std::move(tick)),
          options_(options),
          batchDescriptors_(BatchDescriptors()),
          sourceRoot_(sourceRoot),
          source_(OpenSource(sourceRoot)),
          dest_(OpenDest(destRoot)),
          writeBackFd_(::open(destRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

    TExportOutcome Run() {
        if (options_.refuseUnusableRoot && rootError_ != 0) {
            outcome_.error = TExportError::DestinationUnusable;
            outcome_.rootError = rootError_;
            return std::move(outcome_);
        }
        placed_.assign(lines_.size(), false);
        MeasureSources();
        bool stop = !Tick(true);
        for (std::size_t i = 0; i < lines_.size() && !stop; ++i) {
            progress_.filesDone = i;
            progress_.bytesDone = bytesBefore_[i];
            const bool abandoned = !Export(i);
            if (abandoned) {
                stop = true;
                break;
            }
            progress_.filesDone = i + 1;
            progress_.bytesDone = bytesBefore_[i + 1];
            if (BatchFull()) {
                Commit(false);
            } else if (stagedSinceWriteBack_ >= kWriteBackEvery) {
                StartWriteBack();
            }
            if ((!Tick(true) || stopAsked_) && i + 1 < lines_.size()) stop = true;
        }
        Commit(true);
        FailUndurable();  // a sync made when too many folders were noted may have failed last
        outcome_.stopped = stop;
        std::stable_sort(outcome_.failures.begin(), outcome_.failures.end(),
                         [](const auto& a, const auto& b) { return a.line < b.line; });
        return std::move(outcome_);
    }

  private:
    struct TPending {
        std::size_t line;
        TStagedCopy copy;
    };

    TFolderTree OpenSource(const std::string& root) const {
        return TFolderTree(OpenRoot(root, O_PATH), TFolderTree::TMode::Read, KeptFolders(), 0);
    }

    // Also notes in `rootError_` why the root cannot be used, if it cannot: a file where it or
    // a folder on its way should be is ENOTDIR, whatever the folder creation met.
    TFolderTree OpenDest(const std::string& root) {
        std::vector<std::string> created;
        const TResult<void> made = MakeRoot(root, created);
        TResult<TFd> opened = made ? OpenRoot(root, O_RDONLY) : Errno(made.error().error);
        if (!made) {
            rootError_ = made.error().error == EEXIST ? ENOTDIR : made.error().error;
        } else if (!opened) {
            rootError_ = opened.error().error;
        } else if (::faccessat(opened->Get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
            rootError_ = errno;  // read-only, for this user or on a read-only file system
        }
        TFolderTree tree(std::move(opened), TFolderTree::TMode::Write, KeptFolders(),
                         batchDescriptors_);
        // The folders made for the root are entries of their parents, to be made durable too.
        for (const std::string& folder : created) {
            if (const TResult<TFd> parent = OpenRoot(ParentFolder(folder), O_RDONLY))
                tree.NoteChanged(parent->Get());
        }
        return tree;
    }

    // Folders each tree keeps open for the lines that follow.
    std::size_t KeptFolders() const {
        return std::clamp<std::size_t>(batchDescriptors_ / 16, 2, 64);
    }

    // Whether the batch holds as many copies, bytes or descriptors as it may.
    bool BatchFull() const {
        const std::size_t copies = batch_.size() + queue_.Size();
        return copies >= kBatchFiles || batchBytes_ >= kBatchBytes ||
               copies + batchFolders_.size() + dest_.ChangedCount() >= batchDescriptors_;
    }

    // Notes a copy that joins the batch: its place, for the lines that follow, and the folders
    // it holds open until the batch is put in place.
    void Joined(std::string_view line, const TTargetFolder& source, const TTargetFolder& target) {
        batchPlaces_.insert(PlaceOf(line));
        batchFolders_.insert(source);
        batchFolders_.insert(target);
    }

    void Fail(std::size_t i, TCopyFailure reason, int error) {
        outcome_.failures.push_back({i, lines_[i], reason, error});
    }

    // Calls the tick now, or (not `always`) only when a pulse is due.
    bool Tick(bool always) { return always ? ticker_.Step() : ticker_.PulseIfDue(); }

    static bool Copyable(const std::string& line) {
        return line.find('\0') == std::string::npos && !ClimbsOut(line);
    }

    // The sizes of the listed sources as they are now, for the progress's byte counts; what is a
    // regular file now is opened without being looked at again when its turn comes. Measured on
    // every thread of the pool, each run of lines through a folder tree of its own: on a cold
    // cache each look waits for the disk, which then has many at once.
    void MeasureSources() {
        std::vector<std::uint64_t> sizes(lines_.size(), 0);
        std::vector<char> regular(lines_.size(), 0);
        RunSpread(pool_, lines_.size(), kMeasuredTogether, [&](std::size_t from, std::size_t to) {
            TFolderTree source = OpenSource(sourceRoot_);
            for (std::size_t i = from; i < to; ++i) {
                const auto [folder, name] = SplitLast(lines_[i]);
                if (name.empty() || !Copyable(lines_[i])) continue;
                const TFolder opened = source.Open(folder);
                struct stat st;
                if (opened.reach == TReach::Opened &&
                    ::fstatat(opened.fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
                        0 &&
                    S_ISREG(st.st_mode)) {
                    sizes[i] = static_cast<std::uint64_t>(st.st_size);
                    regular[i] = 1;
                }
            }
        });
        bytesBefore_.assign(lines_.size() + 1, 0);
        measuredRegular_.assign(lines_.size(), false);
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            bytesBefore_[i + 1] = bytesBefore_[i] + sizes[i];
            measuredRegular_[i] = regular[i] != 0;
        }
        progress_.filesTotal = lines_.size();
        progress_.bytesTotal = bytesBefore_.back();
    }

    // Exports line i; false when the tick asked to stop during its copy.
    bool Export(std::size_t i) {
        const std::string& line = lines_[i];
        if (line.find('\0') != std::string::npos) {
            Fail(i, TCopyFailure::InvalidName, 0);
            return true;
        }
        if (ClimbsOut(line)) {
            Fail(i, TCopyFailure::Refused, 0);
            return true;
        }
        const auto [folder, name] = SplitLast(line);

        // A source folder that is a link fails the line before anything is made for it; a
        // missing one still has its folders made in the destination.
        TFolder from;
        if (!name.empty()) {
            from = source_.Open(folder);
            if (from.reach == TReach::ThroughLink) {
                Fail(i, TCopyFailure::ThroughLink, 0);
                return true;
            }
        }
        // Lines act in their order, as if each were done before the next began: a line that
        // reaches the place of a copy still waiting in the batch, as its target or as a folder
        // on its way, waits until that copy is in place.
        if (ReachesBatch(line)) Commit(false);
        const TFolder to = dest_.Open(folder, i);
        if (to.reach == TReach::ThroughLink) {
            Fail(i, TCopyFailure::ThroughLink, 0);
            return true;
        }
        if (to.reach == TReach::Failed) {
            if (!line.empty()) Fail(i, TCopyFailure::FolderNotCreated, to.error);
            return true;
        }
        // An empty line or one ending in "/" names a folder, which is now there.
        if (name.empty()) {
            if (!line.empty() && options_.placed) folderLines_.push_back(i);
            return true;
        }
        if (from.reach == TReach::Failed) {
            const bool missing = from.error == ENOENT || from.error == ENOTDIR;
            Fail(i, missing ? TCopyFailure::MissingSource : TCopyFailure::Unreadable, from.error);
            return true;
        }

        const std::uint64_t before = bytesBefore_[i], measured = bytesBefore_[i + 1] - before;
        // The copy holds its folder open for as long as it needs it.
        const TTargetFolder& target = to.handle;
        const bool regular = measuredRegular_[i];
        if (regular && measured < kStageAheadBytes) {
            batchBytes_ += measured;
            Joined(line, from.handle, target);
            queue_.Push({i, from.handle, std::string(name), target, std::nullopt});
            ++stagedSinceWriteBack_;
            TakeStaged(false);
            return true;
        }
        // The copies queued before this one go into the batch first, so that it holds its copies
        // in the order of their lines.
        TakeStaged(true);
        // A copy of the name: a lambda cannot capture a structured binding in every compiler.
        const std::string file(name);
        std::optional<TStaged> result;
        if (measured >= kCopyAsideBytes && tick_) {
            // A large file is copied on a thread of its own, so that a piece the kernel holds up
            // (writing back, throttling a writer) does not hold up the ticks as well.
            std::atomic<std::uint64_t> done{0};
            std::atomic<bool> abandon{false};
            WhileTicking(
                [&] {
                    result.emplace(StageCopy(
                        from.fd, file, target,
                        [&](std::uint64_t bytes) {
                            done.store(bytes, std::memory_order_relaxed);
                            return !abandon.load(std::memory_order_relaxed);
                        },
                        regular));
                },
                [&] { progress_.bytesDone = before + std::min(done.load(), measured); },
                [&] { abandon = true; });
        } else {
            result.emplace(StageCopy(
                from.fd, file, target,
                [&](std::uint64_t bytes) {
                    progress_.bytesDone = before + std::min(bytes, measured);
                    return Tick(true);
                },
                regular));
        }
        TStaged& staged = *result;
        if (const TCopyError* error = std::get_if<TCopyError>(&staged)) {
            Fail(i, error->reason, error->error);
            return true;
        }
        TStagedCopy* copy = std::get_if<TStagedCopy>(&staged);
        if (copy == nullptr) return false;  // abandoned
        batchBytes_ += measured;
        batch_.push_back({i, std::move(*copy)});
        Joined(line, from.handle, target);
        return true;
    }

    // Takes the staged copies back from the queue into the batch, in the order of their lines:
    // the ones done so far, or with `all` every one, ticking while it waits.
    void TakeStaged(bool all) {
        const auto tick = [&] {
            if (!Tick(false)) stopAsked_ = true;
        };
        for (TCopyJob& job : queue_.Take(all, tick)) {
            TStaged& staged = *job.staged;
            if (const TCopyError* error = std::get_if<TCopyError>(&staged)) {
                Fail(job.line, error->reason, error->error);
            } else if (TStagedCopy* copy = std::get_if<TStagedCopy>(&staged)) {
                batch_.push_back({job.line, std::move(*copy)});
            }
        }
    }

    // Whether `line`'s target, or a folder on its way, is the target of a copy in the batch.
    bool ReachesBatch(std::string_view line) const {
        if (batchPlaces_.empty()) return false;
        const std::string place = PlaceOf(line);
        for (const std::string_view part : Components(place)) {
            if (batchPlaces_.find(Through(place, part)) != batchPlaces_.end()) return true;
        }
        return false;
    }

    // Makes the batch durable and puts it in place: the data of every copy reaches the device and
    // the temporaries are synced, then renamed over their targets; the folders of those renames
    // are synced with the next batch's temporaries, and the last time when the export ends. A
    // crash at any point leaves each target as it was or as the complete new file. The waiting is
    // done on a thread of its own while this one goes on ticking, however long the device takes.
    void Commit(bool last) {
        TakeStaged(true);
        if (batch_.empty() && (!last || dest_.ChangedCount() == 0)) {
            Announce();
            batchFolders_.clear();  // of copies that failed: none holds them now
            return;
        }
        WhileTicking(
            [&] {
                writeBack_.reset();  // its sync has written what this one would write first
                // The folders of the batch's copies, each looked at once: their devices tell the
                // sync which file systems to sync, and their inodes the notes of their renames.
                std::unordered_map<int, struct stat> folders;
                const auto folderOf = [&](const TStagedCopy& copy) -> const struct stat* {
                    const auto [it, added] = folders.try_emplace(copy.Folder());
                    if (added && ::fstat(copy.Folder(), &it->second) != 0) it->second.st_ino = 0;
                    return it->second.st_ino != 0 ? &it->second : nullptr;
                };
                // Where the sync reports every failed write by itself, the copies' data is left
                // to it rather than waited for copy by copy.
                const bool waitEach = !SyncfsReportsWriteErrors();
                std::vector<int> fds;
                std::vector<dev_t> devices;
                for (TPending& p : batch_) {
                    if (const TResult<void> waited =
                            waitEach ? p.copy.WaitForData() : TResult<void>();
                        !waited) {
                        Fail(p.line, TCopyFailure::NotWritable, waited.error().error);
                        p.line = kDropped;
                    } else if (p.copy.File() >= 0) {
                        fds.push_back(p.copy.File());
                        const struct stat* folder = folderOf(p.copy);
                        devices.push_back(folder != nullptr ? folder->st_dev : kUnknownDevice);
                    }
                }
                const std::size_t files = fds.size();
                for (const int folder : dest_.ChangedFolders()) fds.push_back(folder);
                for (const dev_t device : dest_.ChangedDevices()) devices.push_back(device);
                const std::vector<int> errors = SyncDurably(fds, devices);
                dest_.ForgetChanged(std::vector<int>(
                    errors.begin() + static_cast<std::ptrdiff_t>(files), errors.end()));
                std::size_t next = 0;
                for (TPending& p : batch_) {
                    if (p.line == kDropped || p.copy.File() < 0) continue;
                    if (const int error = errors[next++]; error != 0) {
                        Fail(p.line, TCopyFailure::NotWritable, error);
                        p.line = kDropped;
                    }
                }
                FailUndurable();
                // Each copy is named or renamed on its own, on every thread of the pool; what
                // came of it is taken in the order of the lines.
                std::vector<TResult<void, TCopyFailure>> placing(batch_.size());
                RunSpread(pool_, batch_.size(), kPlacedTogether,
                          [&](std::size_t from, std::size_t to) {
                              for (std::size_t k = from; k < to; ++k) {
                                  if (batch_[k].line != kDropped)
                                      placing[k] = batch_[k].copy.PutInPlace();
                              }
                          });
                for (std::size_t k = 0; k < batch_.size(); ++k) {
                    TPending& p = batch_[k];
                    if (p.line == kDropped) continue;
                    if (const TResult<void, TCopyFailure>& placed = placing[k]; !placed) {
                        Fail(p.line, placed.error().reason, placed.error().error);
                    } else {
                        ++outcome_.copied;
                        placed_[p.line] = true;
                        dest_.NoteChanged(p.copy.Folder(), p.line, folderOf(p.copy));
                    }
                }
                if (last) dest_.SyncChanged();
                FailUndurable();
            },
            {}, [&] { stopAsked_ = true; });
        Announce();
        batch_.clear();
        batchPlaces_.clear();
        batchFolders_.clear();
        stagedSinceWriteBack_ = 0;
        batchBytes_ = 0;
    }

    // Starts writing the destination's new data and entries out to the device while this thread
    // goes on with the lines that follow: a sync of its file system on a thread of its own, at
    // most one at a time, through a descriptor of its own, so that no failure it meets is taken
    // from the syncs that make the batch durable (each descriptor learns of a failed write-back
    // once). Those syncs then find less to write, and the device wrote meanwhile. Nothing is
    // counted durable by it.
    void StartWriteBack() {
        if (writeBack_ && !writeBack_->WaitFor(std::chrono::nanoseconds(0))) return;  // still busy
        stagedSinceWriteBack_ = 0;
        writeBack_.reset();
        if (!writeBackFd_.Valid()) return;
        const int fd = writeBackFd_.Get();
        writeBack_ = std::make_unique<TBackgroundTask<void>>([fd] { ::syncfs(fd); });
        // Where no thread can be had, it is not worth doing here.
        if (!writeBack_->OnThread()) writeBack_.reset();
    }

    // Hands the caller's `placed` the lines put in place since the last call, in their order: the
    // batch's copies that are in place, and the folder lines met meanwhile.
    void Announce() {
        if (!options_.placed) return;
        std::vector<std::size_t> done = std::move(folderLines_);
        folderLines_.clear();
        for (const TPending& p : batch_) {
            if (p.line != kDropped && placed_[p.line]) done.push_back(p.line);
        }
        std::sort(done.begin(), done.end());
        for (const std::size_t line : done) options_.placed(line);
    }

    // Fails the lines whose changes in their destination folders could not be made durable: a
    // copy still in the batch is dropped, one already in place is no longer counted as copied.
    // A line that failed already, or only made folders, is left as it is.
    void FailUndurable() {
        for (const TUndurable& u : dest_.TakeUndurable()) {
            if (placed_[u.line]) {
                placed_[u.line] = false;
                --outcome_.copied;
                Fail(u.line, TCopyFailure::NotWritable, u.error);
                continue;
            }
            for (TPending& p : batch_) {
                if (p.line != u.line) continue;
                Fail(p.line, TCopyFailure::NotWritable, u.error);
                p.line = kDropped;
            }
        }
    }

    // Runs `work` on a thread of its own and ticks until it is done, calling `update` before each
    // tick and `stop` when a tick asks to stop (what the work makes durable cannot be left half
    // done, so a commit only notes the answer for later). Where no thread can be started, the
    // work runs here.
    //
    // Who touches what while the work runs: the work alone touches the run's state (`batch_`,
    // `dest_`, `source_`, `outcome_`, `placed_`, the batch's copies); this thread only calls
    // `update`, the tick with `progress_`, and `stop`, which touch `progress_`, `stopAsked_` and
    // the atomics the two share. The thread's start and its join order everything else: the work
    // sees what was done before it started, and this thread sees all it did once it is joined.
    void WhileTicking(const std::function<void()>& work, const std::function<void()>& update,
                      const std::function<void()>& stop) {
        if (!tick_) {
            work();
            return;
        }
        TBackgroundTask<void> task(work);
        if (task.OnThread()) {
            const auto done = [&task](TTicker::TClock::time_point until) {
                return task.WaitUntil(until);
            };
            const auto between = [&update] {
                if (update) update();
                return true;
            };
            try {
                // A stop asked for goes on ticking until the work has ended.
                while (!WaitTicking(ticker_, std::chrono::milliseconds(5), done, between)) stop();
            } catch (...) {
                stop();  // the tick threw: the work still has to end (the task joins it) first
                throw;
            }
        }
        task.Get();
    }

    static constexpr std::size_t kDropped = static_cast<std::size_t>(-1);

    const std::vector<std::string>& lines_;
    // Held by value, as the ticker holds its own: a run handed a temporary cannot be left with a
    // tick that has gone.
    const TExportTick tick_;
    const TExportOptions& options_;
    int rootError_ = 0;  // why the destination root cannot be used, noted by OpenDest
    std::vector<std::size_t> folderLines_;  // folder lines not yet announced
    const std::size_t batchDescriptors_;
    const std::string sourceRoot_;
    TFolderTree source_;
    TFolderTree dest_;
    // The destination's root, for StartWriteBack alone, and the sync it started, if any: touched
    // by this thread, and by a commit's work while this thread only ticks.
    TFd writeBackFd_;
    std::unique_ptr<TBackgroundTask<void>> writeBack_;
    std::size_t stagedSinceWriteBack_ = 0;
    std::vector<std::uint64_t> bytesBefore_;  // measured bytes of the lines before each line
    std::vector<bool> measuredRegular_;       // a regular file was measured for the line
    TExportProgress progress_;
    // The tick as the ticker calls it: the progress is all it is told, whatever the reason.
    const TProgressTick progressTick_ =
        tick_ ? TProgressTick([this](TTickReason) { return tick_(progress_); }) : TProgressTick();
    TTicker ticker_{progressTick_};
    std::vector<TPending> batch_;
    // Lines whose copy is in place and counted, until a failed folder sync takes that back.
    std::vector<bool> placed_;
    // The places of the batch's copies (PlaceOf), for the lines that follow.
    std::unordered_set<std::string, TPlaceHash, std::equal_to<>> batchPlaces_;
    // The folders the batch's copies hold open, each once: held here until the batch is in place,
    // so that each is counted once among the batch's descriptors.
    std::unordered_set<TTargetFolder> batchFolders_;
    std::uint64_t batchBytes_ = 0;
    bool stopAsked_ = false;
    TExportOutcome outcome_;
    // The threads that measure the sources, stage the small copies and put a batch in place,
    // beside the one that asks them to.
    TWorkerPool pool_{StagingHelpers()};
    // Last, so that it goes first: it stops the pool's threads before the rest of the run goes.
    TCopyQueue queue_{pool_};
};

}  // namespace

TExportOutcome ExportPatch(const std::string& sourceRoot, const std::string& destRoot,
                           const std::vector<std::string>& lines, const TExportTick& tick,
                           const TExportOptions& options) {
    if (lines.empty()) return {};
    if (RootUnusable(destRoot, options.createRelativeRoot)) {
        TExportOutcome outcome;
        outcome.error = TExportError::CannotCreateDestination;
        return outcome;
    }
    return TExportRun(sourceRoot, destRoot, lines, tick, options).Run();
}

}  // namespace kestrune
