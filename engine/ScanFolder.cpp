#include "ScanFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune {

namespace {

bool MatchesEveryName(std::string_view mask) {
    return mask == "*" || mask == "*.*";
}

// The walk is split into one job per folder: list it, stat what the directory entry does not tell,
// pack the stamps and hash the names. Worker threads take jobs ahead of need, in the order the walk
// will reach them, while the calling thread consumes the finished jobs strictly in walk order,
// records the entries and runs every tick itself. The calling thread lists a job itself when it
// gets there before any worker, so a walk never waits on a worker that has not started.

// An open folder; closed when the last job that needs it (its own listing, its subfolders'
// opening) lets it go.
struct TOpenFolder {
    explicit TOpenFolder(int descriptor) : fd(descriptor) {}
    ~TOpenFolder() { close(fd); }
    TOpenFolder(const TOpenFolder&) = delete;
    TOpenFolder& operator=(const TOpenFolder&) = delete;
    const int fd;
};

struct TJob;

// One entry of a listed folder, in the order the file system listed it.
struct TItem {
    std::unique_ptr<TJob> folder;  // a subfolder, or null for a file
    std::uint64_t hash = 0;        // of the file's relative name, for the snapshot's index
    std::uint32_t nameOffset = 0;  // in TJob::names, where it ends in a zero byte
    std::uint32_t nameLength = 0;
    TStamp stamp = 0;
};

struct TJob {
    enum class TState { Pending, Taken, Done };

    std::shared_ptr<TOpenFolder> parent;  // the folder to open this one from; null for the root
    std::string name;                     // in the parent
    std::string prefix;                   // relative name with a trailing "/", empty for the root
    TState state = TState::Pending;
    bool ahead = false;       // listed ahead of the walk, counted in TWalk::aheadFolders_
    unsigned generation = 0;  // TWalk::generation_ when its listing began
    // The folder's change time just before it was listed, and whether that was so recent that a
    // change right after the listing could carry the same time (file times are coarse).
    std::timespec changedAt{};
    bool changedLately = true;
    // Consumption only: the tick after which the folder was last looked at again, and whether it
    // had changed since its listing.
    unsigned checkedGeneration = 0;
    bool changedSinceListing = false;

    // Filled by the listing.
    std::shared_ptr<TOpenFolder> folder;  // open from the listing until consumed
    int openError = 0;                    // the folder could not be opened
    bool listFailed = false;              // the listing failed part-way
    std::vector<TItem> items;
    std::string names;
};

// The state of one walk.
class TWalk {
  public:
    TWalk(const std::string& root, std::string_view mask, TSnapshot& target,
          const TProgressTick& tick, TScanOutcome& outcome)
        : root_(root),
          mask_(mask),
          everyName_(MatchesEveryName(mask)),
          target_(target),
          tick_(tick),
          outcome_(outcome) {}

    ~TWalk() { StopWorkers(); }

    TWalk(const TWalk&) = delete;
    TWalk& operator=(const TWalk&) = delete;

    void Run() {
        const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            outcome_.unreadableFolders.push_back(root_);
            return;
        }
        rootJob_ = std::make_unique<TJob>();
        TJob& rootJob = *rootJob_;
        rootJob.folder = std::make_shared<TOpenFolder>(fd);

        rootJob.state = TJob::TState::Taken;
        List(rootJob);
        rootJob.state = TJob::TState::Done;

        const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        const unsigned workers = std::min(cores - 1, 3u);
        // A tree of one folder has nothing to read ahead.
        if (!pending_.empty()) {
            for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
        }
        Consume(rootJob);
        StopWorkers();
    }

  private:
    // Each folder read ahead holds a descriptor until it is consumed.
    static constexpr std::size_t kMaxFoldersAhead = 64;

    // The event processing at a tick can change the tree; a folder read before it is looked at
    // again when its entries are recorded after it (see Record).
    bool MayReadAhead() const { return aheadFolders_ < kMaxFoldersAhead; }

    // Reads the folder of `job`, which the caller has taken, and queues its subfolders.
    void List(TJob& job) {
        if (!job.folder) {
            const int fd = openat(job.parent->fd, job.name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                job.openError = errno;
                job.parent.reset();
                return;
            }
            job.folder = std::make_shared<TOpenFolder>(fd);
        }
        job.parent.reset();
        job.generation = generation_.load(std::memory_order_acquire);
        const int fd = job.folder->fd;
        NoteChangeTime(job);

        thread_local std::vector<char> buffer(1 << 15);
        thread_local std::string path;
        std::vector<TJob*> subfolders;
        for (;;) {
            if (cancelled_.load(std::memory_order_relaxed)) break;
            const ssize_t got = getdents64(fd, buffer.data(), buffer.size());
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR) continue;
                job.listFailed = true;
                break;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
                if (!everyName_ && !MatchesMask(name, mask_)) continue;

                bool folder = entry->d_type == DT_DIR;
                struct stat st;
                if (!folder) {
                    // Files need their stamp anyway; an unknown type is settled by the same call.
                    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
                    folder = S_ISDIR(st.st_mode);
                }
                const std::size_t length = std::strlen(name);
                TItem item;
                item.nameOffset = static_cast<std::uint32_t>(job.names.size());
                item.nameLength = static_cast<std::uint32_t>(length);
                job.names.append(name, length + 1);  // with its terminating zero
                if (folder) {
                    item.folder = std::make_unique<TJob>();
                    item.folder->parent = job.folder;
                    item.folder->name.assign(name, length);
                    item.folder->prefix.reserve(job.prefix.size() + length + 1);
                    item.folder->prefix.append(job.prefix).append(name, length).push_back('/');
                    subfolders.push_back(item.folder.get());
                } else {
                    item.stamp = PackStamp(st.st_mtim);
                    path.assign(job.prefix).append(name, length);
                    item.hash = TSnapshot::FoldedHash(path);
                }
                job.items.push_back(std::move(item));
            }
        }
        // The folder stays open until its entries are recorded: what is recorded after a tick
        // is looked at again relative to it.

        if (subfolders.empty()) return;
        // The first subfolder on top: it is the next folder the walk reaches.
        const std::lock_guard lock(mutex_);
        pending_.insert(pending_.end(), subfolders.rbegin(), subfolders.rend());
        wake_.notify_all();
    }

    // A worker: takes the next pending folder in walk order and lists it, staying at most
    // kMaxFoldersAhead folders ahead of what the calling thread has consumed.
    void Work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || (!pending_.empty() && MayReadAhead()); });
            if (quit_) return;
            TJob* job = TakePending();
            if (job == nullptr) continue;
            lock.unlock();
            List(*job);
            lock.lock();
            Finish(*job);
        }
    }

    // Waits for `job` to be listed, or lists it when no worker has taken it yet. While a worker
    // lists it, the calling thread lists later folders rather than sit idle.
    void Obtain(TJob& job) {
        std::unique_lock lock(mutex_);
        if (job.state == TJob::TState::Pending) {
            job.state = TJob::TState::Taken;
            std::erase(pending_, &job);  // usually the last one
            lock.unlock();
            List(job);
            lock.lock();
            job.state = TJob::TState::Done;
            return;
        }
        while (job.state != TJob::TState::Done) {
            TJob* other = MayReadAhead() ? TakePending() : nullptr;
            if (other == nullptr) {
                done_.wait(lock);
                continue;
            }
            lock.unlock();
            List(*other);
            lock.lock();
            Finish(*other);
        }
        if (job.ahead) {
            --aheadFolders_;
        }
        wake_.notify_all();
    }

    // The next pending folder in walk order, now taken; null when there is none. Under mutex_.
    TJob* TakePending() {
        while (!pending_.empty()) {
            TJob* job = pending_.back();
            pending_.pop_back();
            if (job->state != TJob::TState::Pending) continue;
            job->state = TJob::TState::Taken;
            return job;
        }
        return nullptr;
    }

    // Marks a folder listed ahead of the walk as done. Under mutex_.
    void Finish(TJob& job) {
        job.state = TJob::TState::Done;
        job.ahead = true;
        ++aheadFolders_;
        done_.notify_all();
    }

    // Records the entries of a listed folder in order, descending into each subfolder where it
    // comes up.
    void Consume(TJob& job) {
        for (TItem& item : job.items) {
            if (stopped()) return;
            const std::string_view name(job.names.data() + item.nameOffset, item.nameLength);
            if (item.folder) {
                TJob& sub = *item.folder;
                Obtain(sub);
                const std::size_t restore = prefix_.size();
                prefix_.append(name).push_back('/');
                if (sub.openError != 0) {
                    // Gone, or replaced by a file or a link since it was listed, is not a failure.
                    if (sub.openError != ENOENT && sub.openError != ENOTDIR &&
                        sub.openError != ELOOP)
                        outcome_.unreadableFolders.push_back(FolderPath());
                } else {
                    Consume(sub);
                }
                prefix_.resize(restore);
                item.folder.reset();  // consumed: its memory goes back now
            } else {
                Record(job, name, item);
            }
        }
        if (job.listFailed && !stopped()) outcome_.unreadableFolders.push_back(FolderPath());
        job.folder.reset();
    }

    // Takes the folder's change time before listing it: an entry added or removed later changes it.
    static void NoteChangeTime(TJob& job) {
        struct stat st;
        std::timespec now;
        if (fstat(job.folder->fd, &st) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) return;
        job.changedAt = st.st_ctim;
        // Well over the coarsest clock tick file times are taken with.
        constexpr long kMarginNs = 100'000'000;
        const long long ageNs =
            (static_cast<long long>(now.tv_sec) - st.st_ctim.tv_sec) * 1'000'000'000LL +
            (now.tv_nsec - st.st_ctim.tv_nsec);
        job.changedLately = ageNs < kMarginNs;
    }

    // Whether the folder of `job`, listed before the last tick, may have changed since.
    bool ChangedSinceListing(TJob& job) {
        const unsigned now = generation_.load(std::memory_order_relaxed);
        if (job.checkedGeneration != now) {
            job.checkedGeneration = now;
            struct stat st;
            job.changedSinceListing = job.changedLately || fstat(job.folder->fd, &st) != 0 ||
                                      st.st_ctim.tv_sec != job.changedAt.tv_sec ||
                                      st.st_ctim.tv_nsec != job.changedAt.tv_nsec;
        }
        return job.changedSinceListing;
    }

    void Record(TJob& job, std::string_view name, const TItem& item) {
        const std::size_t restore = prefix_.size();
        prefix_.append(name);
        TStamp stamp = item.stamp;
        bool present = true;
        if (job.generation != generation_.load(std::memory_order_relaxed) &&
            ChangedSinceListing(job)) {
            // Read before the last tick, and its folder changed since: the file may have gone.
            struct stat st;
            present = fstatat(job.folder->fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      !S_ISDIR(st.st_mode);
            if (present) stamp = PackStamp(st.st_mtim);
        }
        if (present) target_.Append(prefix_, stamp, item.hash);
        prefix_.resize(restore);
        if (!present) return;
        if (++counter_ < kTickInterval) return;
        counter_ = 0;
        if (tick_ && !tick_(TTickReason::Step)) {
            outcome_.stopped = true;
            // The walk now unwinds and frees the folders it has not reached, which workers may
            // be listing or about to take: they end first.
            StopWorkers();
            return;
        }
        generation_.fetch_add(1, std::memory_order_release);
    }

    void StopWorkers() {
        {
            const std::lock_guard lock(mutex_);
            quit_ = true;
            cancelled_.store(true, std::memory_order_relaxed);
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) worker.join();
        workers_.clear();
    }

    bool stopped() const { return outcome_.stopped; }

    // The current folder as a path built from the root text, for reporting.
    std::string FolderPath() const {
        if (prefix_.empty()) return root_;
        std::string path = root_;
        if (path.empty() || path.back() != '/') path.push_back('/');
        path.append(prefix_, 0, prefix_.size() - 1);
        return path;
    }

    const std::string& root_;
    const std::string_view mask_;
    const bool everyName_;
    TSnapshot& target_;
    const TProgressTick& tick_;
    TScanOutcome& outcome_;
    std::string prefix_;  // relative name of the current folder, with a trailing "/", or empty
    int counter_ = 0;     // files recorded since the last tick

    std::mutex mutex_;
    std::condition_variable wake_;  // for workers: a folder is pending, or the walk ends
    std::condition_variable done_;  // for the calling thread: a folder has been listed
    std::vector<TJob*> pending_;    // folders not yet taken, the next one in walk order last
    std::size_t aheadFolders_ = 0;  // folders listed ahead and not yet consumed
    bool quit_ = false;
    std::atomic<bool> cancelled_{false};
    std::atomic<unsigned> generation_{0};  // ticks so far

    std::vector<std::thread> workers_;
    // Owns every folder's job. A member, so that however the walk ends, the destructor stops the
    // workers before any job they might hold is freed.
    std::unique_ptr<TJob> rootJob_;
};

}  // namespace

TScanOutcome ScanFolder(const std::string& root, std::string_view mask, TSnapshot& target,
                        const TProgressTick& tick) {
    TScanOutcome outcome;
    TWalk(root, mask, target, tick, outcome).Run();
    return outcome;
}

}  // namespace kestrune
