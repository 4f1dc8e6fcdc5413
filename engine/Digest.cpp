#include "Digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "Background.h"
#include "OpenBeneath.h"
#include "ProcessLimits.h"
#include "Sha256.h"
#include "Ticker.h"

namespace kestrune {

namespace {

// Large enough that a read costs little beside the hashing of what it brought.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// Small files go to the workers a batch at a time, so that each costs no wake-up of its own; the
// batches are short enough that every worker, and so the disk, gets some.
constexpr std::size_t kBatchFiles = 16;
constexpr std::uint64_t kBatchBytes = kChunk / 2;

// Small files are read on more workers than there are cores: on a cold cache most of them wait
// for the disk, which wants requests queued, while on a warm one the extra threads only take
// turns. Large files, which the kernel reads ahead anyway, on a worker a core: each one read at
// once adds its read-ahead to what the disk has queued, and a stop waits for that to come in.
constexpr unsigned kSmallWorkersPerCore = 3;
constexpr unsigned kMostSmallWorkers = 48;
constexpr unsigned kMostLargeWorkers = 16;

// Files from this size on are read on a thread of their own beside the hashing: one core hashes
// SHA-256 more slowly than a disk reads, cold, and a read that waits for the disk would otherwise
// leave the hashing idle meanwhile.
constexpr off_t kReadBesideBytes = off_t{8} << 20;

ssize_t ReadChunk(int fd, unsigned char* buffer) {
    ssize_t got;
    do {
        got = ::read(fd, buffer, kChunk);
    } while (got < 0 && errno == EINTR);
    return got;
}

// The chunks of one file read in turn on a thread of its own, a few ahead of the caller, who
// hashes each one while the next are read. Who touches what: a chunk's buffer belongs to the
// reader from when its slot is free until it counts it read, then to the caller until the caller
// asks for the next; the counts, under the lock, say which is which.
class TChunksAhead {
  public:
    explicit TChunksAhead(int fd) : fd_(fd) {
        for (auto& buffer : buffers_)
            buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
        TryStartThread(thread_, [this] { Read(); });
    }
    // Stops the reader, which ends the read under way first.
    ~TChunksAhead() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    TChunksAhead(const TChunksAhead&) = delete;
    TChunksAhead& operator=(const TChunksAhead&) = delete;

    // The reader runs; without it the caller reads for itself.
    bool OnThread() const { return thread_.joinable(); }

    // The next chunk of the file, what read(2) gave for it (0 at the end, -1 with `error` set),
    // in `data` until the next call, which hands its buffer back to the reader.
    ssize_t Next(const unsigned char*& data, int& error) {
        std::unique_lock lock(mutex_);
        if (holding_) {
            ++handedBack_;
            changed_.notify_all();
        }
        changed_.wait(lock, [this] { return read_ > handedBack_; });
        holding_ = true;
        const std::size_t slot = handedBack_ % kAhead;
        data = buffers_[slot].get();
        error = errors_[slot];
        return sizes_[slot];
    }

  private:
    static constexpr std::size_t kAhead = 4;

    void Read() {
        for (std::size_t chunk = 0;; ++chunk) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || chunk - handedBack_ < kAhead; });
                if (stopping_) return;
            }
            const std::size_t slot = chunk % kAhead;
            const ssize_t got = ReadChunk(fd_, buffers_[slot].get());
            const int error = got < 0 ? errno : 0;
            {
                const std::lock_guard lock(mutex_);
                sizes_[slot] = got;
                errors_[slot] = error;
                read_ = chunk + 1;
            }
            changed_.notify_all();
            if (got <= 0) return;
        }
    }

    const int fd_;
    std::array<std::unique_ptr<unsigned char[]>, kAhead> buffers_;
    std::array<ssize_t, kAhead> sizes_{};
    std::array<int, kAhead> errors_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t read_ = 0;        // chunks read
    std::size_t handedBack_ = 0;  // chunks the caller is done with
    bool holding_ = false;        // the caller holds chunk `handedBack_`
    bool stopping_ = false;
    // Last, so that the reader starts once everything it touches is there.
    std::thread thread_;
};

// DigestOfFile, with `goOn` asked before each chunk whether to read it: false ends the reading
// with ECANCELED. `size`, what the file held when opened, says whether it is read in one go, and
// whether beside the hashing.
template <typename TGoOn>
TResult<TDigest> DigestOfFileWhile(int fd, off_t size, TGoOn goOn) {
    const TDigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), Sha256(), nullptr) != 1) return Errno(ENOMEM);
    // The kernel's read-ahead, doubled, keeps the disk busy ahead of the hashing. Asking for
    // more (POSIX_FADV_WILLNEED well ahead) made no cold read faster here and a stop slower: the
    // advice blocks while the disk's queue is full, and a stop must wait for it.
    if (size > static_cast<off_t>(kChunk)) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<TChunksAhead> ahead;
    if (size >= kReadBesideBytes) {
        ahead = std::make_unique<TChunksAhead>(fd);
        if (!ahead->OnThread()) ahead.reset();
    }
    // Not zeroed: a small file's read touches only the pages it fills.
    thread_local const std::unique_ptr<unsigned char[]> buffer =
        std::make_unique_for_overwrite<unsigned char[]>(kChunk);
    for (;;) {
        if (!goOn()) return Errno(ECANCELED);
        const unsigned char* data = buffer.get();
        int error = 0;
        const ssize_t got = ahead ? ahead->Next(data, error) : ReadChunk(fd, buffer.get());
        if (got < 0) return Errno(ahead ? error : errno);
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), data, static_cast<std::size_t>(got));
    }
    TDigest digest;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
        return Errno(ENOMEM);
    return digest;
}

// The workers of small files and of large ones.
unsigned SmallFileWorkers() {
    return std::clamp(kSmallWorkersPerCore * UsableCores(), 2u, kMostSmallWorkers);
}
unsigned LargeFileWorkers() {
    return std::clamp(UsableCores(), 2u, kMostLargeWorkers);
}

}  // namespace

TResult<TDigest> DigestOfFile(int fd, const std::atomic<bool>& stop) {
    struct stat st;
    const off_t size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    return DigestOfFileWhile(fd, size, [&stop] { return !stop.load(std::memory_order_relaxed); });
}

TDigester::TDigester(const std::string& root)
    : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      rootError_(root_.Valid() ? 0 : errno),
      // Fewer workers, or none: Finish then works on the caller's thread.
      smallFiles_(SmallFileWorkers()),
      largeFiles_(LargeFileWorkers()) {}

TDigester::~TDigester() {
    Stop();
}

void TDigester::Stop() {
    // Files being read stop at their next chunk; the rest are dropped.
    stop_ = true;
    smallFiles_.Stop();
    largeFiles_.Stop();
}

void TDigester::Add(std::size_t index, std::string name, std::uint64_t size) {
    bytesQueued_ += size;
    if (size >= kChunk) {
        // A large file on its own, so that it starts at once.
        Submit(largeFiles_, {TTask{index, std::move(name), size}});
        return;
    }
    batch_.push_back(TTask{index, std::move(name), size});
    batchBytes_ += size;
    if (batch_.size() >= kBatchFiles || batchBytes_ >= kBatchBytes) Flush();
}

void TDigester::Flush() {
    if (batch_.empty()) return;
    Submit(smallFiles_, std::exchange(batch_, {}));
    batchBytes_ = 0;
}

void TDigester::Submit(TWorkerPool& workers, std::vector<TTask> tasks) {
    workers.Submit([this, tasks = std::move(tasks)](TTicker* ticker) {
        std::vector<TDone> done;
        done.reserve(tasks.size());
        bool goOn = true;
        for (const TTask& task : tasks) {
            goOn = Digest(task, ticker, done);
            if (!goOn) break;
        }
        const std::lock_guard lock(mutex_);
        results_.insert(results_.end(), done.begin(), done.end());
        return goOn;
    });
}

bool TDigester::Finish(const TProgressTick& tick) {
    Flush();
    // Without workers the files are read here, and the ticks come between them and between
    // their chunks.
    TTicker ticker(tick);
    if (!largeFiles_.WaitTicking(ticker) || !smallFiles_.WaitTicking(ticker)) {
        Stop();
        return false;
    }
    return true;
}

std::vector<TUndigested> TDigester::Deliver(TSnapshot& target) {
    const std::lock_guard lock(mutex_);
    std::sort(results_.begin(), results_.end(),
              [](const TDone& a, const TDone& b) { return a.index < b.index; });
    std::vector<TUndigested> failures;
    for (const TDone& result : results_) {
        if (result.error == 0) {
            target.SetDigest(result.index, result.digest);
        } else {
            failures.push_back({result.index, result.error});
        }
    }
    results_.clear();
    return failures;
}

TResult<TFd> TDigester::Open(const std::string& name) const {
    if (rootError_ != 0) return Errno(rootError_);
    static const TBeneath kFile = [] {
        TBeneath how;
        how.flags = kReadFileFlags;
        return how;
    }();
    return OpenBeneath(root_.Get(), name, kFile);
}

bool TDigester::Digest(const TTask& task, TTicker* ticker, std::vector<TDone>& done) {
    // On the caller's thread, a tick answering false stops the work as Finish's wait would.
    const auto goOn = [this, ticker] {
        if (stop_.load(std::memory_order_relaxed)) return false;
        if (ticker != nullptr && !ticker->PulseIfDue()) stop_ = true;
        return !stop_.load(std::memory_order_relaxed);
    };
    if (stop_.load(std::memory_order_relaxed)) return false;
    TDone result{task.index, {}, 0};
    const TResult<TFd> file = Open(task.name);
    struct stat st;
    if (!file) {
        result.error = file.error().error;
    } else if (::fstat(file->Get(), &st) != 0) {
        result.error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        result.error = EINVAL;
    } else {
        ::fcntl(file->Get(), F_SETFL, O_RDONLY);  // reads of a regular file wait for the disk
        const TResult<TDigest> digest = DigestOfFileWhile(file->Get(), st.st_size, goOn);
        if (digest) {
            result.digest = *digest;
            bytesDone_.fetch_add(task.size, std::memory_order_relaxed);
        } else {
            result.error = digest.error().error;
        }
    }
    done.push_back(result);
    return !stop_.load(std::memory_order_relaxed);
}

const EVP_MD* Sha256() {
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace kestrune
