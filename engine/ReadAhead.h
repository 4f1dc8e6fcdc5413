#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune {

// Lists folders ahead of a walk on worker threads, in the order the walk will reach them, while
// the walk's own thread takes the listings strictly in walk order. The walk's thread lists a
// folder itself only when no worker will (none could start, or they are as far ahead as they may
// go), so that it stays free to tick while the disk is slow.
//
// A folder's life: queued (Pending), taken by exactly one thread, which lists it (Taken), listed
// (Done), then consumed by the walk. What a listing fills in belongs to the thread that took the
// folder until it is Done, and to the walk's thread from the moment Obtain returns true for it.

// The read-ahead's part of a folder's job; the walk's job type derives from it. Both fields are
// read and written only under TReadAhead's mutex.
struct TReadAheadJob {
    enum class TState { Pending, Taken, Done };
    TState state = TState::Pending;
    bool ahead = false;  // listed by another thread than the walk's and counted in listedAhead_
};

class TReadAhead {
  public:
    using TClock = std::chrono::steady_clock;
    // Lists one folder that the calling thread has taken. `onWalkThread` tells whether it runs on
    // the walk's thread, where the walk may call its tick.
    using TList = std::function<void(TReadAheadJob& job, bool onWalkThread)>;

    // At most `maxAhead` folders are listed ahead and not yet consumed.
    TReadAhead(TList list, std::size_t maxAhead);
    ~TReadAhead() { Stop(); }
    TReadAhead(const TReadAhead&) = delete;
    TReadAhead& operator=(const TReadAhead&) = delete;

    // Starts up to `workers` worker threads; as many as can start, none when a thread cannot
    // start at all. Walk thread.
    void Start(unsigned workers);

    // Queues the subfolders of a folder just listed, in walk order. Any thread that lists.
    void Queue(const std::vector<TReadAheadJob*>& inWalkOrder);

    // Makes sure `job` is listed, listing it here when no worker will. True once it is listed,
    // false when `until` passed first (the walk then ticks and asks again). Walk thread.
    bool Obtain(TReadAheadJob& job, TClock::time_point until);

    // Tells workers to end and waits for them: afterwards no worker touches any job, and queued
    // folders stay unlisted. Listings under way see Stopping() and may end early. Walk thread.
    void Stop();

    bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

  private:
    void Work();
    TReadAheadJob* TakePending();
    void Finish(TReadAheadJob& job);
    bool MayReadAhead() const { return listedAhead_ < maxAhead_; }

    // Set once, before any worker starts.
    const TList list_;
    const std::size_t maxAhead_;

    // Under mutex_: the queue of folders not yet taken (the next in walk order last; a folder
    // the walk takes out of turn is taken out of it then), the count of folders listed ahead
    // and not yet obtained, whether workers are to end, and every job's TReadAheadJob fields.
    std::mutex mutex_;
    std::vector<TReadAheadJob*> pending_;
    std::size_t listedAhead_ = 0;
    bool quit_ = false;
    std::condition_variable wake_;  // for workers: a folder is pending or room ahead, or quit
    std::condition_variable done_;  // for the walk's thread: a folder has been listed

    // Written under mutex_, read without it by listings that may end early.
    std::atomic<bool> stopping_{false};

    // The walk's thread only.
    std::vector<std::thread> workers_;
};

}  // namespace kestrune
