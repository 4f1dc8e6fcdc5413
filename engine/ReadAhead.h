#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "WorkerPool.h"

namespace kestrune {

// Lists folders ahead of a walk on worker threads, in the order the walk will reach them, while
// the walk's own thread takes the listings strictly in walk order. Workers always take the folder
// that comes first in walk order among those queued, so that the folders listed ahead are the
// next ones the walk needs. The walk's thread lists a folder itself only when no worker runs, so
// that it stays free to tick while the disk is slow. The folders listed ahead and not yet
// consumed are bounded by a window that grows with the tree: a wide tree keeps every worker busy,
// a small one keeps little in memory; the folder the walk waits for is taken even when the window
// is full.
//
// A folder's life: queued (Pending), taken by exactly one thread, which lists it (Taken), listed
// (Done), then consumed by the walk. What a listing fills in belongs to the thread that took the
// folder until it is Done, and to the walk's thread from the moment Obtain returns true for it.

// The read-ahead's part of a folder's job; the walk's job type derives from it. The fields are
// read and written only under TReadAhead's mutex, but for `place`, which belongs to whoever holds
// the job as for the listing.
struct TReadAheadJob {
    enum class TState { Pending, Taken, Done };
    TState state = TState::Pending;
    bool ahead = false;  // listed by another thread than the walk's and counted in listedAhead_
    // Where the folder comes in walk order: its index among its parent's subfolders, after its
    // parent's place; empty for the root. Kept until its own subfolders are queued.
    std::vector<std::uint32_t> place;
};

// How far the workers may run ahead of the walk: the window holds one folder in `share` of those
// queued so far, at least `least` and at most `most`.
struct TReadAheadWindow {
    std::size_t least;
    std::size_t most;
    std::size_t share;
};

class TReadAhead {
  public:
    using TClock = std::chrono::steady_clock;
    // Lists one folder that the calling thread has taken. `onWalkThread` tells whether it runs on
    // the walk's thread, where the walk may call its tick.
    using TList = std::function<void(TReadAheadJob& job, bool onWalkThread)>;

    TReadAhead(TList list, TReadAheadWindow window);
    ~TReadAhead() { Stop(); }
    TReadAhead(const TReadAhead&) = delete;
    TReadAhead& operator=(const TReadAhead&) = delete;

    // Starts up to `workers` workers, each a long-lived job of a pool of its own; as many as
    // threads start, none when a thread cannot start at all. Walk thread.
    void Start(unsigned workers);

    // How many workers run. Walk thread.
    std::size_t Workers() const { return workers_; }

    // Queues the subfolders of `parent`, just listed, in walk order. Any thread that lists.
    void Queue(TReadAheadJob& parent, const std::vector<TReadAheadJob*>& inWalkOrder);

    // Makes sure `job` is listed, listing it here when no worker runs. True once it is listed,
    // false when `until` passed first (the walk then ticks and asks again). Walk thread.
    bool Obtain(TReadAheadJob& job, TClock::time_point until);

    // Tells workers to end and waits for them: afterwards no worker touches any job, and queued
    // folders stay unlisted. Listings under way see Stopping() and may end early. Walk thread.
    void Stop();

    bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

    // The most folders the window has allowed ahead at once so far, for tests and measuring.
    std::size_t WidestWindow() const;

  private:
    void Work();
    // The folder first in walk order, now Taken. Only when HasWork.
    TReadAheadJob* TakePending();
    void Finish(TReadAheadJob& job);
    std::size_t Window() const;
    bool MayReadAhead() const { return listedAhead_ < Window(); }
    bool HasWork() const {
        return !pending_.empty() && (MayReadAhead() || pending_.front() == awaited_);
    }

    // Set once, before any worker starts.
    const TList list_;
    const TReadAheadWindow window_;

    // Under mutex_: the folders not yet taken, a heap whose front is the first in walk order
    // (every folder before it has been taken, so it is the next the walk waits for); the folder
    // the walk waits for, if any; the count of folders listed ahead and not yet obtained, of
    // folders queued so far, of workers waiting for work; whether workers are to end; and every
    // job's state.
    mutable std::mutex mutex_;
    std::vector<TReadAheadJob*> pending_;
    const TReadAheadJob* awaited_ = nullptr;
    std::size_t listedAhead_ = 0;
    std::size_t queued_ = 0;
    std::size_t idle_ = 0;
    std::size_t widest_ = 0;
    bool quit_ = false;
    std::condition_variable wake_;  // for workers: a folder is pending or room ahead, or quit
    std::condition_variable done_;  // for the walk's thread: the folder it waits for is listed

    // Written under mutex_, read without it by listings that may end early.
    std::atomic<bool> stopping_{false};

    // The walk's thread only: the workers' pool, and how many of its threads run Work.
    std::size_t workers_ = 0;
    std::optional<TWorkerPool> pool_;
};

}  // namespace kestrune
