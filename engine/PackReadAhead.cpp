/*
 * Reads ahead the lines of a pack on a worker pool. It first looks at what stands at each name
 * below an open root, then reads each regular file once for its SHA-256 digest, keeping the bytes
 * of small ones. Run drives both phases and signals each stage through Reached, which WaitFor
 * waits on under the mutex. Where no thread was started, the first wait runs it instead. Every job
 * polls stop_, and once a stop cut a run short, cut_ makes the waits answer false. Results land in
 * lines_, indexed like names_, and each slot is written by the one job that holds its index.
 */
#include "PackReadAhead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "Background.h"
#include "OpenBeneath.h"
#include "ProcessLimits.h"
#include "RelativePath.h"
#include "Sha256.h"
#include "WorkerPool.h"

namespace kestrune {

namespace {

// Large enough that a read costs little beside the bytes.
constexpr std::size_t kChunk = std::size_t{1} << 18;

// Lines a look job takes: neighbours in walk order share their folder, which stays open.
constexpr std::size_t kLookBatch = 64;

}  // namespace

// Reuses the open folder while consecutive places share it: "a/b/x" then "a/b/y" open "a/b" once.
// A place with no folder part resolves against the root itself.
TResult<int> TBeneathLook::FolderOf(std::string_view place) {
    const std::string_view folder = FolderPart(place);
    if (folder.empty()) return root_;
    if (!folder_.Valid() || folder != folderName_) {
        // Dropped before the open, so a failed open leaves no folder that a later call with the
        // same name could take as open.
        folder_ = TFd();
        TBeneath how;
        how.flags = O_PATH | O_DIRECTORY;
        TResult<TFd> opened = OpenBeneath(root_, folder, how);
        if (!opened) return Errno(opened.error().error);
        folder_ = std::move(*opened);
        folderName_ = folder;
    }
    return folder_.Get();
}

std::optional<TLookFailure> TBeneathLook::Look(std::string_view place, struct stat& st) {
    const TResult<int> folder = FolderOf(place);
    int error = 0;
    if (!folder) {
        error = folder.error().error;
    } else if (::fstatat(*folder, std::string(SplitLast(place).last).c_str(), &st,
                         AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
    }
    // ELOOP comes from a link met on the way and is reported as ThroughLink, not as Unreadable.
    if (error == ELOOP) return TLookFailure{TCopyFailure::ThroughLink, 0};
    if (error == ENOENT || error == ENOTDIR) return TLookFailure{TCopyFailure::MissingSource, 0};
    if (error != 0) return TLookFailure{TCopyFailure::Unreadable, error};
    // Links and folders pass as lstat describes them; only other kinds such as devices, FIFOs and
    // sockets are refused.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode))
        return TLookFailure{TCopyFailure::NotRegularFile, 0};
    return std::nullopt;
}

TPackReadAhead::TPackReadAhead(const std::string& root, std::vector<std::string> names)
    : names_(std::move(names)), places_(names_.size()), lines_(names_.size()) {
    byName_.reserve(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) {
        // try_emplace keeps the first index for a repeated name. The keys are views into names_,
        // which is const and never resized, so they stay valid.
        byName_.try_emplace(names_[i], i);
        const std::string& name = names_[i];
        // A name with a NUL byte or one that climbs out keeps an empty place, so LookAt skips it
        // and its line stays unlooked.
        if (name.find('\0') == std::string::npos && !ClimbsOut(name)) places_[i] = PlaceOf(name);
    }
    root_ = TFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_.Valid()) {
        rootError_ = errno;
        // Done without cut_: every wait then answers true, with no line looked at.
        stage_ = TStage::Done;
        return;
    }
    // Where the thread cannot start, thread_ stays unjoinable and WaitFor runs the whole
    // read-ahead on the caller.
    TryStartThread(thread_, [this] { Run(nullptr); });
}

TPackReadAhead::~TPackReadAhead() {
    Stop();
}

void TPackReadAhead::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

TLineRead* TPackReadAhead::Find(std::string_view name) {
    const auto at = byName_.find(name);
    return at == byName_.end() ? nullptr : &lines_[at->second];
}

bool TPackReadAhead::WaitLooked(TTicker& ticker) {
    return WaitFor(TStage::Reading, ticker);
}

bool TPackReadAhead::WaitRead(TTicker& ticker) {
    return WaitFor(TStage::Done, ticker);
}

bool TPackReadAhead::WaitFor(TStage stage, TTicker& ticker) {
    if (!thread_.joinable()) {
        // Without a thread of its own, it runs whole on the first wait, which ticks for it.
        if (ranHere_ || stage_ == TStage::Done) return stage_ >= stage && !cut_;
        ranHere_ = true;
        return Run(&ticker);
    }
    const auto reached = [&] { return stage_ >= stage; };
    if (!kestrune::WaitTicking(ticker, std::chrono::nanoseconds(0),
                               [&](TTicker::TClock::time_point until) {
                                   std::unique_lock held(mutex_);
                                   // The predicate is checked under the mutex, so a Reached that
                                   // lands between checks is not missed.
                                   return reached_.wait_until(held, until, reached);
                               }))
        return false;
    const std::lock_guard lock(mutex_);
    return !cut_;
}

void TPackReadAhead::Reached(TStage stage) {
    {
        const std::lock_guard lock(mutex_);
        stage_ = stage;
    }
    reached_.notify_all();
}

bool TPackReadAhead::Run(TTicker* ticker) {
    // Several workers a core, as most of them wait for the disk on a cold cache.
    TWorkerPool workers(std::min(2 * UsableCores(), 32u));
    // With no caller's ticker, the thread's own keeps going until stop_ is set.
    TTicker own([this](TTickReason) { return !stop_.load(std::memory_order_relaxed); });
    TTicker& waiting = ticker != nullptr ? *ticker : own;
    // Moves to Done with cut_ set, so that every waiter wakes and answers false.
    const auto stopped = [&] {
        stop_ = true;
        workers.Stop();
        {
            const std::lock_guard lock(mutex_);
            cut_ = true;
        }
        Reached(TStage::Done);
        return false;
    };

    // For 150 names this submits [0,64), [64,128) and [128,150).
    for (std::size_t begin = 0; begin < names_.size(); begin += kLookBatch) {
        const std::size_t end = std::min(names_.size(), begin + kLookBatch);
        workers.Submit([this, begin, end](TTicker*) {
            LookAt(begin, end);
            return true;
        });
    }
    // A stop can land after the last job gave up on it but before the ticker saw it: the jobs
    // then all "finished", and only the flag tells that what they found is not whole.
    const auto cut = [&] { return stop_.load(std::memory_order_relaxed); };
    if (!workers.WaitTicking(waiting) || cut()) return stopped();
    Reached(TStage::Reading);

    // Small files a batch to a job, so that each costs no wake-up of its own.
    std::vector<std::size_t> batch;
    std::uint64_t batchBytes = 0;
    const auto submit = [&] {
        if (batch.empty()) return;
        workers.Submit([this, batch = std::move(batch)](TTicker*) {
            for (const std::size_t i : batch) ReadFirst(lines_[i], places_[i]);
            return true;
        });
        batch.clear();
        batchBytes = 0;
    };
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const TLineRead& line = lines_[i];
        // A name handed in twice is read once, for the first.
        if (!line.looked || line.why || !S_ISREG(line.st.st_mode) ||
            byName_.find(names_[i])->second != i)
            continue;
        batch.push_back(i);
        batchBytes += static_cast<std::uint64_t>(line.st.st_size);
        // A batch goes at 16 files or at 256 KiB. A single 1 MiB file therefore goes alone, since
        // it passes kChunk at once.
        if (batch.size() >= 16 || batchBytes >= kChunk) submit();
    }
    // Submits the last, partial batch.
    submit();
    if (!workers.WaitTicking(waiting) || cut()) return stopped();
    Reached(TStage::Done);
    return true;
}

void TPackReadAhead::LookAt(std::size_t begin, std::size_t end) {
    TBeneathLook look(root_.Get());
    for (std::size_t i = begin; i < end; ++i) {
        // A stop leaves the rest of the batch unlooked, with looked false.
        if (stop_.load(std::memory_order_relaxed)) return;
        if (places_[i].empty()) continue;
        TLineRead& line = lines_[i];
        line.why = look.Look(places_[i], line.st);
        line.looked = true;
    }
}

void TPackReadAhead::ReadFirst(TLineRead& line, std::string_view place) {
    TFirstRead& read = line.read;
    if (stop_.load(std::memory_order_relaxed)) {
        read.error = ECANCELED;
        return;
    }
    TBeneath how;
    how.flags = kReadFileFlags;
    const TResult<TFd> file = OpenBeneath(root_.Get(), place, how);
    if (!file) {
        read.error = file.error().error;
        return;
    }
    struct stat st;
    if (::fstat(file->Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        read.error = S_ISREG(st.st_mode) ? errno : EINVAL;
        return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The budget is shared by every worker through the atomic sum. A file that would take the sum
    // past kKeepBudget is read without being kept.
    read.kept = size <= kKeepLargest &&
                keptBytes_.fetch_add(size, std::memory_order_relaxed) + size <= kKeepBudget;
    const TDigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), Sha256(), nullptr) != 1) {
        read.error = ENOMEM;
        return;
    }
    // F_SETFL with O_RDONLY sets the status flags to none, since the access mode is not changed by
    // it.
    if (!read.kept) ::fcntl(file->Get(), F_SETFL, O_RDONLY);
    // A kept file is read into room for its size and one byte more, which tells its end at
    // once; one that grew meanwhile gets more room.
    std::string chunk;
    std::string& into = read.kept ? read.bytes : chunk;
    into.resize(read.kept ? static_cast<std::size_t>(size) + 1 : kChunk);
    std::size_t used = 0;  // of a kept file's room
    for (;;) {
        if (stop_.load(std::memory_order_relaxed)) {
            read.error = ECANCELED;
            // The swap frees the buffer's memory, not only its length.
            std::string().swap(into);
            return;
        }
        // A 100-byte file gets 101 bytes of room: the read returns 100, then 0, so there is no
        // growth. If it grew meanwhile, the room doubles once used fills it.
        if (read.kept && used == into.size()) into.resize(2 * into.size());
        char* const at = into.data() + used;
        const ssize_t n = ::read(file->Get(), at, into.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            read.error = errno;
            std::string().swap(into);
            return;
        }
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), at, static_cast<std::size_t>(n));
        read.size += static_cast<std::uint64_t>(n);
        if (read.kept) used += static_cast<std::size_t>(n);
        bytesRead_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
    // Trims the spare byte of room down to the bytes read.
    if (read.kept) into.resize(used);
    unsigned length = 0;
    EVP_DigestFinal_ex(context.get(), read.digest.data(), &length);
}

}  // namespace kestrune
