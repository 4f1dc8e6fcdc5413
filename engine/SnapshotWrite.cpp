#include "SnapshotFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NewFolders.h"
#include "OutputFile.h"
#include "ProcessLimits.h"
#include "SnapshotLine.h"
#include "Ticker.h"
#include "WorkerPool.h"
#include "WriteAll.h"

namespace kestrune {

namespace {

// Output through a buffer of about 1 MiB; the first write error is kept and ends the writing.
class TOutput {
  public:
    explicit TOutput(int fd) : fd_(fd) { buffer_.reserve(kSize + 4096); }

    std::string& Buffer() { return buffer_; }

    bool FlushIfFull() { return buffer_.size() < kSize || Flush(); }

    bool Flush() {
        if (error_ == 0) error_ = ErrorOf(WriteAll(fd_, buffer_.data(), buffer_.size()));
        buffer_.clear();
        return error_ == 0;
    }

    int Error() const { return error_; }

  private:
    static constexpr std::size_t kSize = std::size_t{1} << 20;
    int fd_;
    int error_ = 0;
    std::string buffer_;
};

}  // namespace

namespace {

// The folder that the line of entry i is in or, for a folder, stands for: what the next line is
// written against.
std::string_view FolderAfter(const TSnapshot& snapshot, std::size_t i) {
    const std::string_view name = snapshot.Name(i);
    return snapshot.IsFolder(i) ? name : FolderPart(name);
}

// Appends the lines of entry i, after a line whose folder was `folderPath`, which it updates.
// True when it wrote an entry line: folders and entries of an unknown type count for none.
bool FormatEntry(const TSnapshot& snapshot, std::size_t i, std::string_view& folderPath,
                 std::string& out) {
    const std::string_view name = snapshot.Name(i);
    const bool isFolder = snapshot.IsFolder(i);
    const std::string_view folder = FolderPart(name);
    if (folder != folderPath) {
        // A line for each folder on the way that the previous line's path does not share: in
        // walk order, a folder's entries and subfolders follow it without a break, so this only
        // writes folders that the snapshot itself does not hold.
        ForEachNewFolder(folder, folderPath, [&](std::string_view path) {
            out.append("./");
            AppendEscapedName(out, path);
            out.append(" type=dir\n");
        });
        folderPath = folder;
    }
    if (isFolder) {
        out.append("./");
        AppendEscapedName(out, name);
        out.append(" type=dir\n");
        folderPath = name;
        return false;
    }
    const TEntryDetail& detail = snapshot.DetailOf(i);
    const char* type = TypeName(static_cast<mode_t>(detail.mode));
    if (type == nullptr) return false;
    out.append("./");
    AppendEscapedName(out, name);
    out.append(" type=").append(type).append(" time=");
    AppendFileTime(out, detail.lastWrite);
    if (S_ISREG(detail.mode) && detail.size != TEntryDetail::kSizeUnknown) {
        out.append(" size=");
        AppendNumber(out, static_cast<unsigned long long>(detail.size));
    }
    if (const std::string* target = snapshot.LinkTargetOf(i)) {
        out.append(" link=");
        AppendEscapedName(out, *target);
    }
    if (const TDigest* digest = snapshot.DigestOf(i)) {
        out.append(" sha256digest=").append(FormatDigest(*digest));
    }
    out.push_back('\n');
    return true;
}

// Counts `count` entries on `ticker` as that many calls of Entry would. False when the tick
// answered false.
bool TickEntries(TTicker& ticker, std::size_t count) {
    while (count > 0) {
        const std::size_t run = std::min(count, static_cast<std::size_t>(ticker.UntilStep()));
        if (!ticker.Poll(static_cast<unsigned>(run)) || !ticker.Tally(static_cast<int>(run)))
            return false;
        count -= run;
    }
    return true;
}

// The lines of a large snapshot, formatted in pieces of a fixed number of entries by a pool of one
// worker a core and taken in order by the writing thread: formatting costs more than writing. A
// piece starts from the folder of the entry before it, so that it reads as it would in one run.
// At most a few pieces a worker are queued or wait to be written, which bounds the memory: each
// piece written queues the one that many further on.
class TParallelFormat {
  public:
    static constexpr std::size_t kPieceEntries = 8192;

    TParallelFormat(const TSnapshot& snapshot, unsigned workers)
        : snapshot_(snapshot),
          pieces_((snapshot.Count() + kPieceEntries - 1) / kPieceEntries),
          ahead_(std::size_t{2} * workers),
          pool_(workers) {
        if (!Started()) return;
        for (std::size_t i = 0; i < std::min(ahead_, pieces_.size()); ++i) Queue(i);
    }
    TParallelFormat(const TParallelFormat&) = delete;
    TParallelFormat& operator=(const TParallelFormat&) = delete;

    // Some worker started: the pieces will be formatted.
    bool Started() const { return pool_.Threads() > 0; }
    std::size_t Pieces() const { return pieces_.size(); }

    // Waits until piece `i` is formatted, or `until` passes (false). Pieces are taken in order.
    bool Wait(std::size_t i, std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex_);
        return ready_.wait_until(lock, until, [&] { return pieces_[i].ready; });
    }

    // Piece i's text and its entry lines; the text may be taken. Only once Wait said it is ready.
    std::string& Text(std::size_t i) { return pieces_[i].text; }
    std::size_t Lines(std::size_t i) const { return pieces_[i].lines; }

    // Piece i is written: its memory goes back, and the workers may go one piece further.
    void Written(std::size_t i) {
        pieces_[i].text = {};
        if (i + ahead_ < pieces_.size()) Queue(i + ahead_);
    }

  private:
    struct TPiece {
        std::string text;
        std::size_t lines = 0;
        bool ready = false;  // under mutex_
    };

    void Queue(std::size_t i) {
        pool_.Submit([this, i](TTicker*) {
            Format(i);
            {
                const std::lock_guard lock(mutex_);
                pieces_[i].ready = true;
            }
            ready_.notify_one();
            return true;
        });
    }

    void Format(std::size_t i) {
        TPiece& piece = pieces_[i];
        const std::size_t begin = i * kPieceEntries;
        const std::size_t end = std::min(snapshot_.Count(), begin + kPieceEntries);
        std::string_view folderPath =
            begin == 0 ? std::string_view() : FolderAfter(snapshot_, begin - 1);
        piece.text.reserve(kPieceEntries * 64);
        for (std::size_t e = begin; e < end; ++e)
            if (FormatEntry(snapshot_, e, folderPath, piece.text)) ++piece.lines;
    }

    const TSnapshot& snapshot_;
    std::vector<TPiece> pieces_;
    const std::size_t ahead_;
    std::mutex mutex_;
    std::condition_variable ready_;  // for the writing thread: a piece is formatted
    // Last, so that its workers end before the pieces go.
    TWorkerPool pool_;
};

// Snapshots below this many entries are formatted on the writing thread alone.
constexpr std::size_t kParallelEntries = 4 * TParallelFormat::kPieceEntries;

}  // namespace

TSnapshotWriteOutcome WriteSnapshotFile(int fd, const TSnapshot& snapshot,
                                        const TProgressTick& tick) {
    TSnapshotWriteOutcome outcome;
    TOutput output(fd);
    std::string& out = output.Buffer();
    out.append(kFirstLine).push_back('\n');
    out.append(kMarkLine).push_back('\n');
    if (!snapshot.Tree().empty()) {
        out.append(kTreePrefix);
        AppendEscapedName(out, snapshot.Tree());
        out.push_back('\n');
    }
    out.append(". type=dir\n");

    TTicker ticker(tick);
    const unsigned cores = UsableCores();
    std::optional<TParallelFormat> parallel;
    if (snapshot.Count() >= kParallelEntries && cores > 1) parallel.emplace(snapshot, cores);
    if (parallel && parallel->Started()) {
        for (std::size_t i = 0; i < parallel->Pieces(); ++i) {
            while (!parallel->Wait(i, ticker.Due())) {
                if (!ticker.PulseIfDue()) {
                    outcome.stopped = true;
                    return outcome;
                }
            }
            const std::size_t begin = i * TParallelFormat::kPieceEntries;
            if (!TickEntries(ticker,
                             std::min(snapshot.Count() - begin, TParallelFormat::kPieceEntries))) {
                outcome.stopped = true;
                return outcome;
            }
            if (!output.Flush()) break;
            std::string& text = parallel->Text(i);
            out.swap(text);
            outcome.written += parallel->Lines(i);
            const bool flushed = output.Flush();
            parallel->Written(i);
            if (!flushed) break;
        }
    } else {
        std::string_view folderPath;  // the folder the previous line is in or stands for, no "/"
        for (std::size_t i = 0; i < snapshot.Count(); ++i) {
            if (!ticker.Entry()) {
                outcome.stopped = true;
                return outcome;
            }
            if (FormatEntry(snapshot, i, folderPath, out)) ++outcome.written;
            if (!output.FlushIfFull()) break;
        }
    }
    if (output.Error() == 0) {
        out.append(kEndPrefix);
        AppendNumber(out, outcome.written);
        out.push_back('\n');
        output.Flush();
    }
    outcome.error = output.Error();
    return outcome;
}

TSnapshotSaveOutcome SaveSnapshotFile(const std::string& path, const TSnapshot& snapshot,
                                      const TProgressTick& tick) {
    TSnapshotSaveOutcome outcome;
    TOutputFile output;
    if (const TResult<void> opened = output.Open(path); !opened) {
        outcome.error = opened.error().error;
        return outcome;
    }
    const TSnapshotWriteOutcome written = WriteSnapshotFile(output.Descriptor(), snapshot, tick);
    outcome.stopped = written.stopped;
    outcome.error = written.error;
    if (outcome.stopped || outcome.error != 0) return outcome;
    if (const TResult<void> committed = output.Commit(); !committed)
        outcome.error = committed.error().error;
    return outcome;
}

std::string SnapshotTreeOf(const std::string& root) {
    std::error_code error;
    std::string tree = std::filesystem::absolute(root, error).lexically_normal().string();
    if (error) tree = root;
    while (tree.size() > 1 && tree.back() == '/') tree.pop_back();
    return tree;
}

}  // namespace kestrune
