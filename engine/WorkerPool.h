#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Ticker.h"

namespace kestrune {

// One queue of jobs and the threads that run them, oldest first: the digests' workers, the
// export's copy helpers, the snapshot file's parts as it is loaded and its pieces as it is
// written, and the walk's read-ahead, whose workers are each one long-lived job that runs until
// its owner tells it to end (which the owner does before Stop). Threads are started with
// TryStartThread, as many as the system gives of those asked for; the one fallback, where it
// gives none, is that the jobs run on the caller's thread, in WaitTicking or RunOneHere, or that
// the owner does the work itself. Each user keeps its own ordering of results.
//
// Submit, RunOneHere, WaitTicking and Stop are called from one thread at a time, the owner's (the
// export hands its pool to the thread that commits a batch while its own waits); the jobs run on
// the pool's threads or on that one.
class TWorkerPool {
  public:
    // A job learns the owner's ticker when it runs on the owner's thread (none on a pool thread),
    // so that a long one can tick within itself. It answers false when that ticker asked to stop.
    using TJob = std::function<bool(TTicker* ticker)>;

    explicit TWorkerPool(unsigned threads);
    // Stop, then joins the threads.
    ~TWorkerPool();
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;

    // How many threads run jobs; 0 means the jobs run on the owner's thread.
    std::size_t Threads() const { return threads_.size(); }

    void Submit(TJob job);

    // Runs the oldest job not yet taken here, with `ticker`. False when none waits, or when the
    // job answered false.
    bool RunOneHere(TTicker* ticker = nullptr);

    // Waits until every job submitted has ended, calling `ticker` with Pulse whenever a pulse
    // falls due; without threads, runs the jobs here, pulsing between them and handing each the
    // ticker. False as soon as the ticker asked to stop; the jobs are then left as they are, for
    // Stop.
    bool WaitTicking(TTicker& ticker);

    // Drops the jobs not yet taken and waits for those running. The pool takes no job after it.
    void Stop();

  private:
    void Work();

    std::mutex mutex_;
    std::condition_variable queued_;  // a job came, or the pool stops
    std::condition_variable ended_;   // a job ended
    std::deque<TJob> jobs_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    // Last, so that the threads start once everything they touch is there.
    std::vector<std::thread> threads_;
};

}  // namespace kestrune
