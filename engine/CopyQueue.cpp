#include "CopyQueue.h"

#include <chrono>
#include <utility>

namespace kestrune {

TCopyQueue::TCopyQueue(TWorkerPool& helpers) : helpers_(helpers) {}

// The helpers stop first: they drop the copies not taken and end the ones they stage.
TCopyQueue::~TCopyQueue() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    helpers_.Stop();
}

bool TCopyQueue::StageFirst(std::unique_lock<std::mutex>& lock) {
    if (queued_ == 0 || stopping_) return false;
    // Copies are taken in the order they came, so the queued ones are the last.
    TSlot* slot = &slots_[slots_.size() - queued_];
    slot->state = TState::Staging;
    --queued_;
    TCopyJob& job = slot->job;
    lock.unlock();
    std::exception_ptr failure;
    try {
        job.staged.emplace(StageCopy(job.source->Get(), job.name, job.target, {}, true));
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    slot->state = TState::Done;
    if (failure && !failure_) failure_ = failure;
    changed_.notify_all();
    return true;
}

void TCopyQueue::Push(TCopyJob job) {
    std::unique_lock<std::mutex> lock(mutex_);
    slots_.push_back({std::move(job), TState::Queued});
    ++queued_;
    changed_.notify_all();
    // Without a second thread, the caller stages each copy as it comes. Otherwise each helper
    // not at work yet is handed a job that stages the first copy queued for as long as one is
    // (so that a busy helper needs no waking for the next): the caller leaves them a copy each,
    // and stages the ones behind those here.
    const std::size_t leave = helpers_.Threads();
    if (working_ < leave) {
        ++working_;
        helpers_.Submit([this](TTicker*) {
            std::unique_lock<std::mutex> staging(mutex_);
            while (StageFirst(staging)) {
            }
            --working_;
            return true;
        });
    }
    while (queued_ > leave && StageFirst(lock)) {
    }
}

std::vector<TCopyJob> TCopyQueue::Take(bool all, const std::function<void()>& whileWaiting) {
    std::vector<TCopyJob> done;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (!slots_.empty() && slots_.front().state == TState::Done) {
            done.push_back(std::move(slots_.front().job));
            slots_.pop_front();
        }
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        if (!all || slots_.empty()) return done;
        if (StageFirst(lock)) continue;
        // The helpers stage the last ones.
        changed_.wait_for(lock, std::chrono::milliseconds(5));
        if (whileWaiting) {
            lock.unlock();
            whileWaiting();
            lock.lock();
        }
    }
}

std::size_t TCopyQueue::Size() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return slots_.size();
}

}  // namespace kestrune
