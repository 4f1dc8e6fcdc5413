/*
 * Runs submitted jobs oldest first on the pool's threads, or on the owner's thread when none could
 * be started. One mutex guards the queue, the count of running jobs and the stopping flag. queued_
 * wakes the workers when a job comes or the pool stops, and ended_ wakes whoever waits each time a
 * job ends. The destructor calls Stop before it joins, so that every worker has left its wait by
 * then.
 */
#include "WorkerPool.h"

#include <utility>

#include "Background.h"

namespace kestrune {

TWorkerPool::TWorkerPool(unsigned threads) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        std::thread thread;
        // Stops at the first thread the system refuses; the threads already started are kept, and
        // there may be none.
        if (!TryStartThread(thread, [this] { Work(); })) break;
        threads_.push_back(std::move(thread));
    }
}

TWorkerPool::~TWorkerPool() {
    Stop();
    for (std::thread& thread : threads_) thread.join();
}

void TWorkerPool::Submit(TJob job) {
    {
        const std::lock_guard lock(mutex_);
        // After Stop the job is dropped without ever running.
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    queued_.notify_one();
}

bool TWorkerPool::RunOneHere(TTicker* ticker) {
    TJob job;
    {
        const std::lock_guard lock(mutex_);
        if (jobs_.empty()) return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        // Counted as running while it runs unlocked, so that WaitTicking and Stop, which wait for
        // running_ to reach zero, wait for it too.
        ++running_;
    }
    const bool goOn = job(ticker);
    {
        const std::lock_guard lock(mutex_);
        --running_;
    }
    ended_.notify_all();
    return goOn;
}

bool TWorkerPool::WaitTicking(TTicker& ticker) {
    // Without threads the jobs run here one at a time, with a look at the clock before each; true
    // once the queue is empty.
    if (threads_.empty()) {
        for (;;) {
            if (!ticker.PulseIfDue()) return false;
            {
                const std::lock_guard lock(mutex_);
                if (jobs_.empty()) return true;
            }
            if (!RunOneHere(&ticker)) return false;
        }
    }
    return kestrune::WaitTicking(ticker, {}, [this](TTicker::TClock::time_point until) {
        std::unique_lock lock(mutex_);
        // Woken as each job ends; answers whether the queue is empty and nothing runs when the
        // deadline comes.
        return ended_.wait_until(lock, until, [this] { return jobs_.empty() && running_ == 0; });
    });
}

void TWorkerPool::Stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    queued_.notify_all();
    // Jobs already taken by a thread or by RunOneHere go on to their end; only they are waited
    // for.
    ended_.wait(lock, [this] { return running_ == 0; });
}

void TWorkerPool::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
        // Once stopping is set, no queued job is taken, even one that is already there.
        if (stopping_) return;
        TJob job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        job(nullptr);
        lock.lock();
        --running_;
        ended_.notify_all();
    }
}

}  // namespace kestrune
