#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "Ticker.h"

namespace kestrune {

// Starts `work` on a new thread held by `thread`. False, with `thread` left empty, where the
// system has no thread to spare (or a test said so): the caller then does the work itself, on its
// own thread, which only makes it slower. The one place the engine and the command line start a
// thread.
bool TryStartThread(std::thread& thread, std::function<void()> work);

// Makes every later TryStartThread fail as though the system had no threads to spare, or undoes
// that, so that tests can take the ways that do without one.
void FailThreadStartsForTests(bool fail);

// Lets the next `starts` calls of TryStartThread start their threads and makes every later one
// fail, as when the system runs out of threads part-way, until FailThreadStartsForTests(false).
void FailThreadStartsAfterForTests(int starts);

// The one wait for work that another thread does while the waiting thread keeps its ticks coming,
// for the export, the snapshot file's load, the command line's loader and the digests.
// `waitUntil(until)` waits until the work is done or `until` has come and answers whether it is
// done; each wait lasts `slice`, or with a slice of zero until the ticker's next pulse is due,
// each waiter keeping its own rhythm. After every wait that did not see the work done, `between`
// runs where there is one (the waiter's own steps and messages), then the ticker pulses if a pulse
// is due. True once the work is done; false at once when `between` or the pulse answers false, the
// work not stopped: stopping it, and waiting for it then, is the caller's.
bool WaitTicking(TTicker& ticker, std::chrono::nanoseconds slice,
                 const std::function<bool(TTicker::TClock::time_point until)>& waitUntil,
                 const std::function<bool()>& between = {});

// Work that runs on a thread of its own where one can be started, and otherwise on the calling
// thread once its result is asked for. Its thread is joined on every way out.
template <typename R>
class TBackgroundTask {
  public:
    explicit TBackgroundTask(std::function<R()> work) : task_(std::move(work)) {
        done_ = task_.get_future();
        TryStartThread(thread_, [this] { task_(); });
    }
    ~TBackgroundTask() {
        if (thread_.joinable()) thread_.join();
    }
    TBackgroundTask(const TBackgroundTask&) = delete;
    TBackgroundTask& operator=(const TBackgroundTask&) = delete;

    // The work runs on a thread of its own.
    bool OnThread() const { return thread_.joinable(); }

    // Waits until the work on its thread is done or `wait` has passed: true when it is done.
    // Only where it runs on a thread.
    bool WaitFor(std::chrono::nanoseconds wait) const {
        return done_.wait_for(wait) == std::future_status::ready;
    }
    bool WaitUntil(TTicker::TClock::time_point until) const {
        return done_.wait_until(until) == std::future_status::ready;
    }

    // The thread, for a signal sent to it. Only where it runs on a thread.
    std::thread::native_handle_type NativeHandle() { return thread_.native_handle(); }

    // The work's result, once it is done: waited for where it runs on a thread, worked out here
    // otherwise. What the work threw is thrown here. Once only.
    R Get() {
        if (thread_.joinable()) {
            thread_.join();
        } else {
            task_();
        }
        return done_.get();
    }

  private:
    std::packaged_task<R()> task_;
    std::future<R> done_;
    std::thread thread_;
};

}  // namespace kestrune
