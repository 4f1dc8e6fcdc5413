#include "Digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "Background.h"
#include "OpenBeneath.h"
#include "Ticker.h"

namespace kestrune {

namespace {

// Large enough that a read costs little beside the hashing of what it brought.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// Never waits: a FIFO that replaced a file since it was queued must not block the open.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

struct TFreeContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// DigestOfFile, with `goOn` asked before each chunk whether to read it: false ends the reading
// with ECANCELED.
template <typename TGoOn>
TResult<TDigest> DigestOfFileWhile(int fd, TGoOn goOn) {
    const std::unique_ptr<EVP_MD_CTX, TFreeContext> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return Errno(ENOMEM);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    thread_local std::vector<unsigned char> buffer(kChunk);
    for (;;) {
        if (!goOn()) return Errno(ECANCELED);
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Errno(errno);
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    TDigest digest;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
        return Errno(ENOMEM);
    return digest;
}

}  // namespace

TResult<TDigest> DigestOfFile(int fd, const std::atomic<bool>& stop) {
    return DigestOfFileWhile(fd, [&stop] { return !stop.load(std::memory_order_relaxed); });
}

TDigester::TDigester(const std::string& root)
    : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      rootError_(root_.Valid() ? 0 : errno),
      // Fewer workers, or none: Finish then works on the caller's thread.
      workers_(std::clamp(std::thread::hardware_concurrency(), 1u, 16u)) {}

TDigester::~TDigester() {
    Stop();
}

void TDigester::Stop() {
    // Files being read stop at their next chunk; the rest are dropped.
    stop_ = true;
    workers_.Stop();
}

void TDigester::Add(std::size_t index, std::string name, std::uint64_t size) {
    bytesQueued_ += size;
    workers_.Submit([this, task = TTask{index, std::move(name), size}](TTicker* ticker) {
        return Digest(task, ticker);
    });
}

bool TDigester::Finish(const TProgressTick& tick) {
    // Without workers the files are read here, and the ticks come between them and between
    // their chunks.
    TTicker ticker(tick);
    if (!workers_.WaitTicking(ticker)) {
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
    TFd file(OpenFolderBeneath(root_.Get(), name.c_str(), kFileFlags));
    if (file.Valid()) return file;
    // Name by name, never through a link, where openat2 cannot be used or cannot take the whole
    // name in one call: the walk records names longer than PATH_MAX too.
    if (errno != ENOSYS && errno != ENAMETOOLONG) return Errno(errno);
    TFd folder;
    std::size_t start = 0;
    for (std::size_t slash; (slash = name.find('/', start)) != std::string::npos;
         start = slash + 1) {
        const std::string part = name.substr(start, slash - start);
        TFd next(::openat(folder.Valid() ? folder.Get() : root_.Get(), part.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid()) return Errno(errno);
        folder = std::move(next);
    }
    file = TFd(
        ::openat(folder.Valid() ? folder.Get() : root_.Get(), name.c_str() + start, kFileFlags));
    if (!file.Valid()) return Errno(errno);
    return file;
}

bool TDigester::Digest(const TTask& task, TTicker* ticker) {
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
        const TResult<TDigest> digest = DigestOfFileWhile(file->Get(), goOn);
        if (digest) {
            result.digest = *digest;
            bytesDone_.fetch_add(task.size, std::memory_order_relaxed);
        } else {
            result.error = digest.error().error;
        }
    }
    {
        const std::lock_guard lock(mutex_);
        results_.push_back(result);
    }
    return !stop_.load(std::memory_order_relaxed);
}

}  // namespace kestrune
