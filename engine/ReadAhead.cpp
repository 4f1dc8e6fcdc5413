#include "ReadAhead.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace kestrune {

namespace {

// For the heap of pending folders: true when `a` comes after `b` in walk order, so that the
// heap's front is the first. A folder's place extends its parent's, and siblings are numbered in
// order: comparing places name by name is comparing walk order.
bool ComesLater(const TReadAheadJob* a, const TReadAheadJob* b) {
    return std::lexicographical_compare(b->place.begin(), b->place.end(), a->place.begin(),
                                        a->place.end());
}

}  // namespace

TReadAhead::TReadAhead(TList list, TReadAheadWindow window)
    : list_(std::move(list)), window_(window) {}

void TReadAhead::Start(unsigned workers) {
    // The walk lists whatever no worker takes; fewer workers only make it slower.
    pool_.emplace(workers);
    workers_ = pool_->Threads();
    for (std::size_t i = 0; i < workers_; ++i) {
        pool_->Submit([this](TTicker*) {
            Work();
            return true;
        });
    }
}

std::size_t TReadAhead::Window() const {
    return std::clamp(queued_ / window_.share, window_.least, window_.most);
}

std::size_t TReadAhead::WidestWindow() const {
    const std::lock_guard lock(mutex_);
    return widest_;
}

void TReadAhead::Queue(TReadAheadJob& parent, const std::vector<TReadAheadJob*>& inWalkOrder) {
    // The places are the lister's to write until the folders are queued.
    for (std::uint32_t i = 0; i < inWalkOrder.size(); ++i) {
        std::vector<std::uint32_t>& place = inWalkOrder[i]->place;
        place.reserve(parent.place.size() + 1);
        place.assign(parent.place.begin(), parent.place.end());
        place.push_back(i);
    }
    // No longer needed: in a deep tree every folder above the walk's is still held.
    parent.place = {};
    if (inWalkOrder.empty()) return;
    const std::lock_guard lock(mutex_);
    for (TReadAheadJob* job : inWalkOrder) {
        pending_.push_back(job);
        std::push_heap(pending_.begin(), pending_.end(), ComesLater);
    }
    queued_ += inWalkOrder.size();
    widest_ = std::max(widest_, Window());
    // One worker for each folder, as far as they wait: waking them all for one folder would
    // only have the rest go back to sleep.
    for (std::size_t i = 0; i < std::min(idle_, inWalkOrder.size()); ++i) wake_.notify_one();
}

bool TReadAhead::Obtain(TReadAheadJob& job, TClock::time_point until) {
    std::unique_lock lock(mutex_);
    while (job.state != TReadAheadJob::TState::Done) {
        if (job.state == TReadAheadJob::TState::Pending && workers_ == 0) {
            // None runs: the walk's thread lists every folder itself, the first pending one.
            if (pending_.front() == &job) {
                TakePending();
            } else {
                // Not the walk's own next folder: never so, unless the order is not a walk's.
                std::erase(pending_, &job);
                std::make_heap(pending_.begin(), pending_.end(), ComesLater);
                job.state = TReadAheadJob::TState::Taken;
            }
            lock.unlock();
            list_(job, true);
            lock.lock();
            job.state = TReadAheadJob::TState::Done;
            return true;
        }
        // With workers, the walk's thread waits rather than list: it must stay free to tick,
        // and a listing can block for long on a cold disk. The folder it waits for is the first
        // pending one; a worker takes it even when the window is full.
        awaited_ = &job;
        if (job.state == TReadAheadJob::TState::Pending && idle_ > 0) wake_.notify_one();
        const bool timedOut = done_.wait_until(lock, until) == std::cv_status::timeout;
        awaited_ = nullptr;
        if (timedOut && job.state != TReadAheadJob::TState::Done) return false;
    }
    if (job.ahead) {
        job.ahead = false;
        --listedAhead_;
        // Room ahead again: a waiting worker is woken only where there is a folder for it.
        if (idle_ > 0 && HasWork()) wake_.notify_one();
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
    // Each worker's job ends at quit_; the pool waits for them and joins its threads.
    pool_.reset();
    workers_ = 0;
}

void TReadAhead::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!quit_ && !HasWork()) {
            ++idle_;
            wake_.wait(lock, [this] { return quit_ || HasWork(); });
            --idle_;
        }
        if (quit_) return;
        TReadAheadJob* job = TakePending();
        lock.unlock();
        list_(*job, false);
        lock.lock();
        Finish(*job);
    }
}

TReadAheadJob* TReadAhead::TakePending() {
    std::pop_heap(pending_.begin(), pending_.end(), ComesLater);
    TReadAheadJob* job = pending_.back();
    pending_.pop_back();
    job->state = TReadAheadJob::TState::Taken;
    return job;
}

void TReadAhead::Finish(TReadAheadJob& job) {
    job.state = TReadAheadJob::TState::Done;
    job.ahead = true;
    ++listedAhead_;
    if (awaited_ == &job) done_.notify_one();
}

}  // namespace kestrune
