#include "CopyQueue.h"

#include <algorithm>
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

namespace {

// Copies a helper is handed at once, and takes at once: a wake-up, and a turn of the lock, for
// every few copies rather than for each. While the caller queues more slowly than the helpers
// stage (the folders of each line are its own to make), a helper woken for every copy would cost
// the caller a wake-up a line.
constexpr std::size_t kHandedTogether = 8;
constexpr std::size_t kTakenTogether = 4;

}  // namespace

bool TCopyQueue::StageFirst(std::unique_lock<std::mutex>& lock, std::size_t most) {
    if (queued_ == 0 || stopping_) return false;
    // Copies are taken in the order they came, so the queued ones are the last.
    const std::size_t first = slots_.size() - queued_;
    const std::size_t count = std::min(most, queued_);
    for (std::size_t k = 0; k < count; ++k) slots_[first + k].state = TState::Staging;
    queued_ -= count;
    // References into the deque stay valid as slots are added at the back, and none of these is
    // taken from the front until it is done.
    std::vector<TSlot*> taken;
    for (std::size_t k = 0; k < count; ++k) taken.push_back(&slots_[first + k]);
    lock.unlock();
    std::exception_ptr failure;
    for (TSlot* slot : taken) {
        TCopyJob& job = slot->job;
        try {
            job.staged.emplace(StageCopy(job.source->Get(), job.name, job.target, {}, true));
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    lock.lock();
    for (TSlot* slot : taken) slot->state = TState::Done;
    if (failure && !failure_) failure_ = failure;
    changed_.notify_all();
    return true;
}

void TCopyQueue::Push(TCopyJob job) {
    std::unique_lock<std::mutex> lock(mutex_);
    slots_.push_back({std::move(job), TState::Queued});
    ++queued_;
    // Without a second thread, the caller stages each copy as it comes. Otherwise a helper is
    // handed a job for every few copies queued, up to one each, which stages the first copies
    // queued for as long as there are (so that a busy helper needs no waking for the next); the
    // caller stages copies itself only when the helpers fall that far behind all together.
    const std::size_t helpers = helpers_.Threads();
    if (helpers == 0) {
        StageFirst(lock, 1);
        return;
    }
    if (working_ < helpers && queued_ >= kHandedTogether * (working_ + 1)) StartHelper();
    while (queued_ > kHandedTogether * helpers && StageFirst(lock, 1)) {
    }
}

void TCopyQueue::StartHelper() {
    ++working_;
    helpers_.Submit([this](TTicker*) {
        std::unique_lock<std::mutex> staging(mutex_);
        while (StageFirst(staging, kTakenTogether)) {
        }
        --working_;
        return true;
    });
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
        // The copies still queued go to the helpers not at work, and to this thread.
        while (working_ < helpers_.Threads() && queued_ > kTakenTogether * (working_ + 1))
            StartHelper();
        if (StageFirst(lock, 1)) continue;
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
