#include "CopyQueue.h"

#include <chrono>
#include <utility>

namespace kestrune {

// Without a second thread, the caller stages each copy as it comes.
TCopyQueue::TCopyQueue() : helper_(1, [this] { Help(); }) {}

TCopyQueue::~TCopyQueue() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    helper_.Join();
}

void TCopyQueue::Help() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || queued_ > 0; });
        if (stop_) return;
        StageFirst(lock);
    }
}

bool TCopyQueue::StageFirst(std::unique_lock<std::mutex>& lock) {
    if (queued_ == 0) return false;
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
    // Leave the helper the next copy; stage the ones behind it here.
    const std::size_t leave = helper_.Count();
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
        // The helper stages the last ones.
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
