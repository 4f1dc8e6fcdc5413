// The walk, in the order of this file:
//
//  - the sizes that shape it: the workers that list ahead (two a core) and the window of folders
//    listed ahead and not yet consumed;
//  - TOpenFolder, a folder's descriptor counted against the walk's share of open files, and TJob,
//    one folder of the walk: where it lies, its descriptor while subfolders still need it, and
//    what its listing found (its piece of files in the snapshot's form, its subfolders, the
//    entries it could not read);
//  - TWalk, one walk: Run (open the root, list it, start the read-ahead, consume), Consume and
//    Record (the caller's thread appends each folder's files in walk order and ticks, descending
//    into each subfolder where it comes up), Obtain (wait for a folder the workers list), List
//    (one folder's getdents and fstatat, on a worker or the caller's thread), IsLoop (a folder that
//    is one of its ancestors), and Open and Reopen (a folder from its parent, or from its nearest
//    ancestor still open through OpenBeneath once the parent was closed);
//  - ScanFolder, which runs one.

#include "ScanFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Fd.h"
#include "OpenBeneath.h"
#include "ProcessLimits.h"
#include "ReadAhead.h"
#include "Ticker.h"

namespace kestrune {

namespace {

// Opens a subfolder: never through a link, whatever replaced the folder since it was listed.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The workers that list folders ahead of the walk: two for each core the process may use, at
// most 32. Warm, the cores bound the walk and a second worker a core costs nothing measurable;
// cold, most workers wait for the disk, and more requests in flight keep it busier: on the
// benchmark's tree a cold walk took 0.9 of the time with 16 workers on 8 cores than with 8, and
// 0.75 with 4 on 2 cores than with 2.
unsigned WalkWorkers() {
    return std::min(2 * UsableCores(), 32u);
}

// Folders listed ahead of the walk and not yet consumed, each holding its entries in memory: one
// in eight of the folders queued so far, 64 at least and 1024 at most. A fixed window of 64 kept
// the workers waiting on a tree of many folders; windows beyond 1024 gained nothing measurable and
// cost memory.
constexpr TReadAheadWindow kWalkWindow{64, 1024, 8};

// An open folder, closed when its last holder lets it go, and counted against the walk's budget
// of descriptors while open.
class TOpenFolder {
  public:
    TOpenFolder(TFd folder, std::atomic<std::size_t>& openCount)
        : folder_(std::move(folder)), openCount_(openCount) {
        openCount_.fetch_add(1, std::memory_order_relaxed);
    }
    ~TOpenFolder() {
        folder_.Reset();
        openCount_.fetch_sub(1, std::memory_order_relaxed);
    }
    TOpenFolder(const TOpenFolder&) = delete;
    TOpenFolder& operator=(const TOpenFolder&) = delete;
    int Fd() const { return folder_.Get(); }

  private:
    TFd folder_;
    std::atomic<std::size_t>& openCount_;
};

struct TJob;

// A subfolder of a listed folder, and where it comes among the folder's other entries.
struct TSubfolder {
    std::unique_ptr<TJob> job;
    std::uint32_t at = 0;  // the entries of the folder's piece listed before it
};

// One folder of the walk. The fields from `up` to `name` are set when the job is made and only
// read afterwards; `parent` is handed over by the listing of `up` before the job is queued; the
// rest is filled by the job's own listing, on the thread that took it (see TReadAhead).
struct TJob : TReadAheadJob {
    TJob* up = nullptr;  // the folder this one is listed in; null for the root
    std::string name;    // in that folder
    std::string prefix;  // relative name with a trailing "/", empty for the root
    // The descriptor of `up`, when the walk could afford to keep it open for its subfolders;
    // null when this folder is to be opened from the nearest ancestor still open.
    std::shared_ptr<TOpenFolder> parent;

    // This folder's descriptor, alive while subfolders not yet opened hold it.
    std::weak_ptr<TOpenFolder> open;
    // Which folder it is, set before its subfolders are queued.
    dev_t device = 0;
    ino_t inode = 0;
    bool loop = false;  // the same folder as one above it: left unlisted
    int openError = 0;  // the folder could not be opened
    int listError = 0;  // the listing failed part-way
    // The folder's files, in listing order, packed as the target keeps them (relative names,
    // hashes, stamps, details), for the walk to append as they stand; and its subfolders, each
    // with its place among them. Made by the listing: a folder queued holds little.
    std::unique_ptr<TSnapshot> piece;
    std::vector<TSubfolder> subfolders;
    // Entries listed whose type or stamp could not be read, with the errno.
    std::vector<std::pair<std::string, int>> unreadable;
};

// One walk. The calling thread records the entries of each folder in order, descending into each
// subfolder where it comes up (Consume, Record); it alone appends to the target and runs the
// tick. Folders are listed (List) by the read-ahead's workers ahead of need, or by the calling
// thread when it gets there first.
class TWalk {
  public:
    TWalk(const std::string& root, std::string_view mask, TSnapshot& target,
          const TProgressTick& tick, TScanOutcome& outcome)
        : root_(root),
          mask_(mask),
          everyName_(MatchesEveryName(mask)),
          target_(target),
          details_(target.KeepsDetails()),
          outcome_(outcome),
          ticker_(tick),
          budget_(FolderDescriptorBudget()),
          readAhead_([this](TReadAheadJob& job,
                            bool onWalkThread) { List(static_cast<TJob&>(job), onWalkThread); },
                     kWalkWindow) {}

    TWalk(const TWalk&) = delete;
    TWalk& operator=(const TWalk&) = delete;

    void Run() {
        TFd root(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root.Valid()) {
            outcome_.unreadableFolders.push_back({root_, errno});
            return;
        }
        // Held for the whole walk: every reopening can start from it.
        rootFolder_ = std::make_shared<TOpenFolder>(std::move(root), openFolders_);
        rootJob_ = std::make_unique<TJob>();
        rootJob_->state = TReadAheadJob::TState::Taken;
        List(*rootJob_, true);
        rootJob_->state = TReadAheadJob::TState::Done;
        if (stopped()) return;

        // A tree of one folder has nothing to read ahead. Each worker may hold a few
        // descriptors of its own while it opens a folder.
        if (!rootJob_->subfolders.empty())
            readAhead_.Start(std::min<unsigned>(WalkWorkers(), static_cast<unsigned>(budget_ / 4)));
        Consume(*rootJob_);
        readAhead_.Stop();
    }

  private:
    // Records the entries of a listed folder in order, descending into each subfolder where it
    // comes up.
    void Consume(TJob& job) {
        for (const auto& [name, error] : job.unreadable) {
            const std::size_t restore = prefix_.size();
            prefix_.append(name);
            outcome_.unreadableFiles.push_back({PathOf(prefix_), error});
            prefix_.resize(restore);
        }
        std::size_t recorded = 0;
        for (TSubfolder& subfolder : job.subfolders) {
            if (!Record(*job.piece, recorded, subfolder.at)) return;
            recorded = subfolder.at;
            if (!Poll()) return;
            TJob& sub = *subfolder.job;
            if (!Obtain(sub)) return;
            const std::size_t restore = prefix_.size();
            prefix_.append(sub.name).push_back('/');
            // Gone, or replaced by a file or a link since it was listed, is not a failure.
            const bool gone = !sub.loop && (sub.openError == ENOENT || sub.openError == ENOTDIR ||
                                            sub.openError == ELOOP);
            if (details_ && !gone) RecordFolder();
            if (sub.loop) {
                outcome_.unreadableFolders.push_back({FolderPath(), 0, true});
            } else if (sub.openError != 0) {
                if (!gone) outcome_.unreadableFolders.push_back({FolderPath(), sub.openError});
            } else {
                Consume(sub);
            }
            prefix_.resize(restore);
            subfolder.job.reset();  // consumed: its memory goes back now
            if (stopped()) return;
        }
        if (!Record(*job.piece, recorded, job.piece->Count())) return;
        job.piece.reset();  // recorded: its memory goes back now
        if (job.listError != 0) outcome_.unreadableFolders.push_back({FolderPath(), job.listError});
    }

    // Waits until `job` is listed, pulsing the tick while it waits. False when the walk stopped.
    bool Obtain(TJob& job) {
        while (!readAhead_.Obtain(job, ticker_.Due())) {
            if (!ticker_.PulseIfDue()) {
                Stop();
                return false;
            }
        }
        return !stopped();
    }

    // Appends the entries [from, to) of a listed folder's piece to the target, a run at a time up
    // to the next step, ticking as entry by entry would. False when the walk stopped.
    bool Record(const TSnapshot& piece, std::size_t from, std::size_t to) {
        while (from < to && !stopped()) {
            const std::size_t run =
                std::min(to - from, static_cast<std::size_t>(ticker_.UntilStep()));
            if (!ticker_.Poll(static_cast<unsigned>(run))) {
                Stop();
                break;
            }
            target_.AppendFrom(piece, from, from + run);
            from += run;
            if (!ticker_.Tally(static_cast<int>(run))) Stop();
        }
        return !stopped();
    }

    // Records the folder the walk has just entered (prefix_, without its trailing "/").
    void RecordFolder() {
        const std::string_view name = std::string_view(prefix_).substr(0, prefix_.size() - 1);
        TEntryDetail folder;
        folder.mode = S_IFDIR;
        target_.Append(name, folder);
    }

    // Counts an entry towards the next pulse. False when the tick asked the walk to stop.
    bool Poll() {
        if (ticker_.Poll()) return true;
        Stop();
        return false;
    }

    // The walk now unwinds and frees the folders it has not reached, which workers may be
    // listing or about to take: they end first.
    void Stop() {
        outcome_.stopped = true;
        readAhead_.Stop();
    }

    // Reads the folder of `job`, which the calling thread has taken, and queues its subfolders.
    void List(TJob& job, bool onWalkThread) {
        job.piece = std::make_unique<TSnapshot>(TSnapshot::Piece(details_));
        TSnapshot& piece = *job.piece;
        const std::shared_ptr<TOpenFolder> folder = job.up ? Open(job) : rootFolder_;
        if (!folder) return;
        const int fd = folder->Fd();
        if (IsLoop(job, fd)) return;
        job.open = folder;

        thread_local std::vector<char> buffer(1 << 15);
        thread_local std::string path;
        thread_local std::string linkTarget;
        std::vector<TReadAheadJob*> subfolders;
        bool goOn = true;
        while (goOn && !readAhead_.Stopping()) {
            const ssize_t got = getdents64(fd, buffer.data(), buffer.size());
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR) continue;
                // A folder removed while it is listed has simply gone.
                if (errno != ENOENT) job.listError = errno;
                break;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
                at += entry->d_reclen;
                if (onWalkThread && !Poll()) {
                    goOn = false;
                    break;
                }
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
                if (!everyName_ && !MatchesMask(name, mask_)) continue;

                bool isFolder = entry->d_type == DT_DIR;
                struct stat st;
                if (!isFolder) {
                    // Files need their stamp anyway; an unknown type is settled by the same call.
                    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                        if (errno != ENOENT) job.unreadable.emplace_back(name, errno);
                        continue;  // ENOENT: removed since it was listed
                    }
                    isFolder = S_ISDIR(st.st_mode);
                }
                const std::size_t length = std::strlen(name);
                if (isFolder) {
                    TSubfolder& subfolder = job.subfolders.emplace_back();
                    subfolder.at = static_cast<std::uint32_t>(piece.Count());
                    subfolder.job = std::make_unique<TJob>();
                    TJob& sub = *subfolder.job;
                    sub.up = &job;
                    sub.name.assign(name, length);
                    sub.prefix.reserve(job.prefix.size() + length + 1);
                    sub.prefix.append(job.prefix).append(name, length).push_back('/');
                    subfolders.push_back(&sub);
                    continue;
                }
                path.assign(job.prefix).append(name, length);
                const TEntryDetail detail{st.st_mtim, static_cast<std::uint64_t>(st.st_size),
                                          static_cast<std::uint32_t>(st.st_mode)};
                piece.Append(path, detail, PackStamp(st.st_mtim), TSnapshot::FoldedHash(path));
                if (details_ && S_ISLNK(st.st_mode)) {
                    ReadLink(fd, name, linkTarget);
                    piece.SetLinkTarget(piece.Count() - 1, linkTarget);
                }
            }
        }
        if (subfolders.empty()) return;
        // The subfolders open from this folder's descriptor, which stays open until the last of
        // them is opened, while the budget allows; past it, each is opened from the nearest
        // ancestor still open.
        if (openFolders_.load(std::memory_order_relaxed) <= budget_) {
            for (TReadAheadJob* sub : subfolders) static_cast<TJob*>(sub)->parent = folder;
        }
        readAhead_.Queue(job, subfolders);
    }

    // Notes which folder `job` is, open as `fd`, and whether a folder above it is the same one: a
    // bind mount below itself, or of a folder above it, reached again. Walking on would record the
    // files above again under other names, round and round, as find and bfs know; they tell the
    // folders apart by device and inode, and so does this.
    static bool IsLoop(TJob& job, int fd) {
        struct stat st;
        if (fstat(fd, &st) != 0) return false;  // then it lists as it can
        job.device = st.st_dev;
        job.inode = st.st_ino;
        for (const TJob* above = job.up; above != nullptr; above = above->up) {
            if (above->inode == st.st_ino && above->device == st.st_dev) {
                job.loop = true;
                return true;
            }
        }
        return false;
    }

    // The target of the link `name` in the folder `fd`; empty when it cannot be read.
    static void ReadLink(int fd, const char* name, std::string& target) {
        thread_local std::vector<char> buffer(PATH_MAX + 1);
        const ssize_t n = readlinkat(fd, name, buffer.data(), buffer.size());
        target.assign(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    }

    // Opens the folder of `job`. Null, with the reason in the job, when it cannot be opened.
    std::shared_ptr<TOpenFolder> Open(TJob& job) {
        TResult<TFd> folder = Errno(0);
        if (job.parent) {
            TFd opened(openat(job.parent->Fd(), job.name.c_str(), kFolderFlags));
            folder = opened.Valid() ? TResult<TFd>(std::move(opened)) : Errno(errno);
            job.parent.reset();
        } else {
            folder = Reopen(job);
        }
        if (!folder) {
            job.openError = folder.error().error;
            return nullptr;
        }
        return std::make_shared<TOpenFolder>(std::move(*folder), openFolders_);
    }

    // Opens the folder of `job` from its nearest ancestor that is still open; the root always is.
    static TResult<TFd> Reopen(const TJob& job) {
        std::vector<const std::string*> names{&job.name};
        std::shared_ptr<TOpenFolder> base;
        for (const TJob* above = job.up; above != nullptr; above = above->up) {
            base = above->open.lock();
            if (base) break;
            names.push_back(&above->name);
        }
        if (!base) return Errno(ENOENT);
        std::reverse(names.begin(), names.end());  // from the open folder down
        std::string down;
        for (const std::string* name : names) {
            if (!down.empty()) down.push_back('/');
            down.append(*name);
        }
        return OpenBeneath(base->Fd(), down, TBeneath{});
    }

    bool stopped() const { return outcome_.stopped; }

    // A relative name as a path built from the root text, for reporting.
    std::string PathOf(std::string_view relative) const {
        std::string path = root_;
        if (path.empty() || path.back() != '/') path.push_back('/');
        path.append(relative);
        return path;
    }

    // The current folder as a path built from the root text, for reporting.
    std::string FolderPath() const {
        if (prefix_.empty()) return root_;
        return PathOf(std::string_view(prefix_).substr(0, prefix_.size() - 1));
    }

    // Set at the start; read by every thread.
    const std::string& root_;
    const std::string_view mask_;
    const bool everyName_;

    // The calling thread's.
    TSnapshot& target_;
    const bool details_;  // the target keeps them
    TScanOutcome& outcome_;
    TTicker ticker_;
    std::string prefix_;  // relative name of the current folder, with a trailing "/", or empty

    // Descriptors: how many folders are open, and how many the walk keeps open for the
    // subfolders still to be opened from them. Declared before everything that holds a folder.
    std::atomic<std::size_t> openFolders_{0};
    const std::size_t budget_;
    std::shared_ptr<TOpenFolder> rootFolder_;

    // Owns every folder's job. Declared before the read-ahead, so that however the walk ends, the
    // workers have ended before any job they might hold is freed.
    std::unique_ptr<TJob> rootJob_;
    TReadAhead readAhead_;
};

}  // namespace

TScanOutcome ScanFolder(const std::string& root, std::string_view mask, TSnapshot& target,
                        const TProgressTick& tick) {
    TScanOutcome outcome;
    TWalk(root, mask, target, tick, outcome).Run();
    return outcome;
}

}  // namespace kestrune
