#include "ReadAhead.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>

#include "Background.h"

namespace kestrune {

TReadAhead::TReadAhead(TList list, std::size_t maxAhead)
    : list_(std::move(list)), maxAhead_(maxAhead) {}

void TReadAhead::Start(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) {
        // The walk lists whatever no worker takes; fewer workers only make it slower.
        std::thread worker;
        if (!TryStartThread(worker, [this] { Work(); })) break;
        workers_.push_back(std::move(worker));
    }
}

void TReadAhead::Queue(const std::vector<TReadAheadJob*>& inWalkOrder) {
    if (inWalkOrder.empty()) return;
    const std::lock_guard lock(mutex_);
    // The first one on top: it is the next the walk reaches.
    pending_.insert(pending_.end(), inWalkOrder.rbegin(), inWalkOrder.rend());
    wake_.notify_all();
}

bool TReadAhead::Obtain(TReadAheadJob& job, TClock::time_point until) {
    std::unique_lock lock(mutex_);
    while (job.state != TReadAheadJob::TState::Done) {
        // With workers, the walk's thread waits rather than list: it must stay free to tick,
        // and a listing can block for long on a cold disk. It lists a folder itself only when
        // no worker will take it (none runs, or they are as far ahead as they may go).
        if (job.state == TReadAheadJob::TState::Pending && (workers_.empty() || !MayReadAhead())) {
            job.state = TReadAheadJob::TState::Taken;
            // Usually the last one. None may stay behind: the job is freed once consumed.
            const auto at = std::find(pending_.rbegin(), pending_.rend(), &job);
            if (at != pending_.rend()) pending_.erase(std::next(at).base());
            lock.unlock();
            list_(job, true);
            lock.lock();
            job.state = TReadAheadJob::TState::Done;
            return true;
        }
        if (done_.wait_until(lock, until) == std::cv_status::timeout &&
            job.state != TReadAheadJob::TState::Done)
            return false;
    }
    if (job.ahead) {
        job.ahead = false;
        --listedAhead_;
        wake_.notify_all();
    }
    return true;
}

void TReadAhead::Stop() {
    {
        const std::lock_guard lock(mutex_);
        quit_ = true;
        stopping_.store(true, std::memory_order_relaxed);
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

void TReadAhead::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || (!pending_.empty() && MayReadAhead()); });
        if (quit_) return;
        TReadAheadJob* job = TakePending();
        if (job == nullptr) continue;
        lock.unlock();
        list_(*job, false);
        lock.lock();
        Finish(*job);
    }
}

TReadAheadJob* TReadAhead::TakePending() {
    while (!pending_.empty()) {
        TReadAheadJob* job = pending_.back();
        pending_.pop_back();
        if (job->state != TReadAheadJob::TState::Pending) continue;
        job->state = TReadAheadJob::TState::Taken;
        return job;
    }
    return nullptr;
}

void TReadAhead::Finish(TReadAheadJob& job) {
    job.state = TReadAheadJob::TState::Done;
    job.ahead = true;
    ++listedAhead_;
    done_.notify_all();
}

}  // namespace kestrune
