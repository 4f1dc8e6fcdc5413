#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CopyFile.h"
#include "WorkerPool.h"

namespace kestrune {

// A copy to stage: StageCopy of the regular file `name` in the folder `source` to the folder
// `target`, for the line `line` of the list.
struct TCopyJob {
    std::size_t line = 0;
    TTargetFolder source;  // a descriptor of the source folder, shared as the target's is
    std::string name;
    TTargetFolder target;
    std::optional<TStaged> staged;  // what StageCopy did, once it is done
};

// Stages copies of small files on helper threads and on the caller's at once, in the order they
// were queued: each helper takes the first copy queued, and the caller takes one itself whenever
// more wait than there are helpers, so that every thread keeps busy while the caller goes on with
// the lines that follow. Copies are handed back in the order they were queued. Each copy is staged
// without a pulse: they are small enough to take a moment.
//
// Who touches what: a job belongs to the thread that staged it from taking it to handing it back,
// both under the queue's lock, and to the caller before and after; the helpers touch nothing
// else. Where no thread can be started, the caller stages every copy as it is queued.
class TCopyQueue {
  public:
    // Stages on the threads of `helpers`, which the queue stops when it goes, and which may run
    // other jobs meanwhile.
    explicit TCopyQueue(TWorkerPool& helpers);
    // Stops the helpers, waiting for the copies they are staging; copies not taken back are
    // dropped, and their temporaries with them.
    ~TCopyQueue();
    TCopyQueue(const TCopyQueue&) = delete;
    TCopyQueue& operator=(const TCopyQueue&) = delete;

    void Push(TCopyJob job);

    // The copies done at the front of the queue, in order. With `all`, every copy queued, staged
    // here or waited for, calling `whileWaiting` every few milliseconds that it waits for the
    // helper. An exception the helper's staging threw is thrown here.
    std::vector<TCopyJob> Take(bool all, const std::function<void()>& whileWaiting = {});

    // Copies queued and not yet taken back.
    std::size_t Size() const;

  private:
    enum class TState { Queued, Staging, Done };
    struct TSlot {
        TCopyJob job;
        TState state = TState::Queued;
    };

    // Stages the first queued copies, up to `most`, on the calling thread, the lock released
    // meanwhile; false when none is queued.
    bool StageFirst(std::unique_lock<std::mutex>& lock, std::size_t most);
    // Hands a helper a job that stages the first queued copies for as long as there are; called
    // with the lock held.
    void StartHelper();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TSlot> slots_;  // references stay valid as slots are added at the back
    std::size_t queued_ = 0;
    std::size_t working_ = 0;  // helpers' jobs handed over and not ended
    bool stopping_ = false;    // the queue goes: the helpers stage no more
    std::exception_ptr failure_;
    TWorkerPool& helpers_;
};

}  // namespace kestrune
