#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Fd.h"
#include "Progress.h"
#include "Result.h"
#include "Snapshot.h"
#include "WorkerPool.h"

namespace kestrune {

// The SHA-256 digest of everything `fd` reads until its end, through OpenSSL's libcrypto (which
// uses the processor's SHA instructions where it has them). Fails with the errno of a failed
// read; `stop` is looked at between chunks and ends the reading with ECANCELED.
TResult<TDigest> DigestOfFile(int fd, const std::atomic<bool>& stop);

// A file of a snapshot whose digest could not be worked out, and the errno behind it.
struct TUndigested {
    std::size_t index = 0;
    int error = 0;
};

// Works out the digests of files below a root on worker threads while the caller goes on: the walk
// queues each file it records, and the workers read the files beside it. Small files are read a
// few at a time on several workers a core (on a cold cache most wait for the disk), large ones on
// a worker a core each, read ahead by the kernel and, from 8 MiB on, by a thread of their own a few
// chunks ahead of the hashing. Files are opened below the root, however long
// their names, without following a link on the way or at the end, and only a regular file is
// read; one that turned into something else since it was queued is undigested with EINVAL.
//
// Used from one thread (the caller's); the workers only read files and hand back digests.
class TDigester {
  public:
    explicit TDigester(const std::string& root);
    // Stops the workers; digests not yet handed over are dropped.
    ~TDigester();
    TDigester(const TDigester&) = delete;
    TDigester& operator=(const TDigester&) = delete;

    // Queues the file of entry `index`, `name` below the root, of about `size` bytes. A small
    // file may wait for a few more before the workers get it: Flush or Finish hands it over.
    void Add(std::size_t index, std::string name, std::uint64_t size);

    // Hands every file added so far to the workers.
    void Flush();

    // Waits until every queued file is done, calling `tick` with Pulse at least every
    // kTickPeriod; where no worker could be started, reads the files itself, ticking between
    // files and chunks alike. False, with the work stopped, when the tick answers false.
    bool Finish(const TProgressTick& tick);

    // After Finish: puts the digests into `target`, whose entries the indexes name, and returns
    // the files that could not be read, in the order of their indexes.
    std::vector<TUndigested> Deliver(TSnapshot& target);

    // Progress, readable at any time: the bytes queued, and those of the files read whole (as
    // queued), which leaves out the files that failed or whose reading was stopped.
    std::uint64_t BytesQueued() const { return bytesQueued_; }
    std::uint64_t BytesDone() const { return bytesDone_.load(std::memory_order_relaxed); }

  private:
    struct TTask {
        std::size_t index;
        std::string name;
        std::uint64_t size;
    };
    struct TDone {
        std::size_t index;
        TDigest digest;
        int error;
    };

    // Queues one job on `workers` for `tasks`, which adds their results together.
    void Submit(TWorkerPool& workers, std::vector<TTask> tasks);
    // Digests one file into `done`; `ticker` is the caller's where it runs on the caller's
    // thread, none on a worker. False once the work is stopped.
    bool Digest(const TTask& task, TTicker* ticker, std::vector<TDone>& done);
    // Opens `name` below the root for reading.
    TResult<TFd> Open(const std::string& name) const;
    void Stop();

    TFd root_;
    int rootError_ = 0;
    std::uint64_t bytesQueued_ = 0;
    std::vector<TTask> batch_;  // small files not yet handed to the workers
    std::uint64_t batchBytes_ = 0;
    std::atomic<std::uint64_t> bytesDone_{0};
    std::atomic<bool> stop_{false};

    std::mutex mutex_;  // for results_, which the workers fill
    std::vector<TDone> results_;

    // Last, so that the workers start once everything they touch is there, and stop first.
    TWorkerPool smallFiles_;
    TWorkerPool largeFiles_;
};

}  // namespace kestrune
