// The snapshot file's load, in the order of this file:
//
//  - TLoader, which takes one line at a time into a snapshot of its own and checks it: the header,
//    /set and /unset, the entries in either form, the end line; as a tail's loader it reads only
//    the lines whose meaning cannot hang on the lines before;
//  - TLineSplitter, which cuts the bytes it is fed into lines and joins continuation lines;
//  - ReadPart, which feeds a splitter a part of the file, a chunk at a time;
//  - the read in parts: FindCut (where a large file is cut, and about how many lines a part holds)
//    and TLaterParts (every part after the first, each read on a worker of a pool into a
//    snapshot of its own while the caller reads the first and ticks, then joined to it without
//    copying the names);
//  - LoadSnapshotFile, which puts these together, and ReadSnapshotTree, which reads only the
//    header's tree.

#include "SnapshotFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Background.h"
#include "Fd.h"
#include "ProcessLimits.h"
#include "RelativePath.h"
#include "SnapshotLine.h"
#include "Ticker.h"
#include "WorkerPool.h"

namespace kestrune {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The first line of an mtree file: "#mtree", alone or followed by a blank (and a version).
bool IsFirstLine(std::string_view line) {
    return line.starts_with(kFirstLine) &&
           (line.size() == kFirstLine.size() || IsBlank(line[kFirstLine.size()]));
}

// Reads the lines of a snapshot file one at a time into a snapshot of its own.
//
// A loader of a later part reads the lines from a cut on, on a worker, numbered from the cut,
// while others read the lines before it. It takes the file for one this program wrote, and reads
// only the lines that mean the same whatever came before them in such a file (full paths with
// their type and time, comments, the end line): at any other line it gives up (Bailed), and the
// lines from the cut are then read again after the others.
class TLoader {
  public:
    enum class TPart { Whole, Tail };

    explicit TLoader(const TProgressTick& tick, TPart part = TPart::Whole,
                     std::atomic<std::size_t>* published = nullptr,
                     const TKeepEntry* keep = nullptr)
        : ticker_(tick),
          loaded_(TSnapshot::WithDetails()),
          tail_(part == TPart::Tail),
          published_(published),
          keep_(keep != nullptr && *keep ? keep : nullptr) {
        outcome_.own = tail_;
    }

    // Takes one line without its line end, continuation lines already joined. False on a fault.
    bool Line(std::string_view line, std::size_t number) {
        if (number == 1 && !tail_) {
            if (!IsFirstLine(line)) return Fail(TSnapshotFault::NotSnapshot, number);
            return true;
        }
        if (number == 2 && !tail_ && line == kMarkLine) {
            outcome_.own = true;
            return true;
        }
        if (endLine_ != 0) return Fail(TSnapshotFault::AfterEnd, number);
        std::size_t at = 0;
        while (at < line.size() && IsBlank(line[at])) ++at;
        line.remove_prefix(at);
        if (line.empty()) return true;
        if (line[0] == '#') {
            if (outcome_.own && line.starts_with(kEndPrefix)) return End(line, number);
            if (entries_ == 0 && !tail_) return Comment(line, number);
            return true;
        }

        std::string_view rest = line;
        const std::string_view first = NextToken(rest);
        if (first == "/set" || first == "/unset") {
            if (tail_) return Bail();
            const bool set = first == "/set";
            while (!rest.empty()) {
                const std::string_view token = NextToken(rest);
                if (token.empty()) break;
                const std::size_t eq = token.find('=');
                const std::string_view key = token.substr(0, eq);
                const std::string_view value =
                    eq == std::string_view::npos ? std::string_view() : token.substr(eq + 1);
                if (key == "type" || (!set && key == "all")) {
                    setType_ = set ? std::optional<std::string>(value) : std::nullopt;
                }
                if (key == "time" || (!set && key == "all")) {
                    setTime_ = set ? std::optional<std::string>(value) : std::nullopt;
                }
            }
            return true;
        }
        return Entry(first, rest, number);
    }

    // After the last line. False on a fault.
    bool Finish(std::size_t lines) {
        if (lines < 2) return Fail(TSnapshotFault::Truncated, 0);
        if (outcome_.own) {
            if (endLine_ == 0) return Fail(TSnapshotFault::Truncated, 0);
            if (endCount_ != files_) return Fail(TSnapshotFault::CountMismatch, endLine_);
        }
        return true;
    }

    bool Fail(TSnapshotFault fault, std::size_t line, int error = 0) {
        outcome_.fault = fault;
        outcome_.line = line;
        outcome_.error = error;
        return false;
    }

    TSnapshotLoadOutcome& Outcome() { return outcome_; }
    TSnapshot& Loaded() { return loaded_; }

    // Pulses while a read waits. False when the tick asked the load to stop.
    bool Pulse() { return ticker_.Pulse(); }
    // Steps and pulses for the entries the tail's loader reads while this one waits for it.
    bool Step() { return ticker_.Step(); }
    TTicker& Ticker() { return ticker_; }

    // Adds the entries read and not yet published to the count the thread that ticks reads.
    void Publish() {
        if (published_)
            published_->fetch_add(static_cast<std::size_t>(unpublished_),
                                  std::memory_order_relaxed);
        unpublished_ = 0;
    }

    // A tail's loader met a line whose meaning hangs on the lines before the cut.
    bool Bailed() const { return bailed_; }

    // Some entry had a digest, whether it was kept or not.
    bool HeldDigests() const { return heldDigests_; }

    // After the lines before a cut: a tail's loader reads the lines after it as this one would,
    // since this file is this program's own, and nothing read so far changes the meaning of a
    // line to come (no /set, no current folder of the classic form, no end line yet, and the
    // header's comments behind).
    bool TakesTail() const {
        return outcome_.own && !setType_ && !setTime_ && prefix_.empty() && endLine_ == 0 &&
               entries_ != 0;
    }

    // Takes on what the loader of the tail read, `lines` lines after the start of the file: its
    // fault, or its entries (which it then no longer holds) and its end line. False on a fault.
    bool Adopt(TLoader& tail, std::size_t lines) {
        if (const auto& fault = tail.outcome_.fault) {
            const std::size_t line = tail.outcome_.line;
            return Fail(*fault, line == 0 ? 0 : line + lines, tail.outcome_.error);
        }
        loaded_.AppendFrom(std::move(tail.loaded_));
        files_ += tail.files_;
        entries_ += tail.entries_;
        heldDigests_ = heldDigests_ || tail.heldDigests_;
        if (tail.endLine_ != 0) {
            endLine_ = tail.endLine_ + lines;
            endCount_ = tail.endCount_;
        }
        return true;
    }

  private:
    bool Bail() {
        bailed_ = true;
        return false;
    }

    static std::string_view NextToken(std::string_view& rest) {
        std::size_t at = 0;
        while (at < rest.size() && IsBlank(rest[at])) ++at;
        rest.remove_prefix(at);
        // A name is a long token, and a tab rare: the first blank of either kind, found with
        // memchr rather than byte by byte, which was the load's most costly loop.
        std::size_t end = std::min(rest.find(' '), rest.size());
        end = std::min(rest.substr(0, end).find('\t'), end);
        const std::string_view token = rest.substr(0, end);
        rest.remove_prefix(end);
        return token;
    }

    // NextToken for the short tokens after a name (`type=file`, `time=...`): a few bytes each,
    // which a plain loop finds the end of sooner than two calls of memchr.
    static std::string_view NextKeyword(std::string_view& rest) {
        std::size_t at = 0;
        while (at < rest.size() && IsBlank(rest[at])) ++at;
        std::size_t end = at;
        while (end < rest.size() && !IsBlank(rest[end])) ++end;
        const std::string_view token = rest.substr(at, end - at);
        rest.remove_prefix(end);
        return token;
    }

    // A comment of the header: `#`, blanks, "tree:" and the tree's path, escaped as names are.
    bool Comment(std::string_view line, std::size_t number) {
        line.remove_prefix(1);
        while (!line.empty() && IsBlank(line[0])) line.remove_prefix(1);
        if (!line.starts_with("tree:")) return true;
        line.remove_prefix(5);
        while (!line.empty() && IsBlank(line[0])) line.remove_prefix(1);
        while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
        if (auto fault = Unescape(line, name_)) return Fail(*fault, number);
        loaded_.SetTree(name_);
        return true;
    }

    bool End(std::string_view line, std::size_t number) {
        const std::string_view digits = line.substr(kEndPrefix.size());
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), endCount_);
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
            return Fail(TSnapshotFault::CountMismatch, number);
        endLine_ = number;
        return true;
    }

    bool Entry(std::string_view rawName, std::string_view keywords, std::size_t number) {
        if (auto fault = Unescape(rawName, name_)) return Fail(*fault, number);
        // A name without "/" is read in the current folder of the classic form.
        if (tail_ && name_.find('/') == std::string::npos) return Bail();
        if (name_ == "..") {
            // The classic form's way back up to the parent folder.
            if (folders_.empty()) return Fail(TSnapshotFault::ClimbsOut, number);
            prefix_.resize(folders_.back());
            folders_.pop_back();
            return true;
        }

        std::optional<std::string_view> type, time, size, link, digest;
        while (!keywords.empty()) {
            const std::string_view token = NextKeyword(keywords);
            if (token.empty()) continue;
            // The keywords' first letters tell them apart at once.
            switch (token[0]) {
                case 't':
                    if (token.starts_with("type=")) type = token.substr(5);
                    if (token.starts_with("time=")) time = token.substr(5);
                    break;
                case 's':
                    if (token.starts_with("size=")) size = token.substr(5);
                    if (token.starts_with("sha256digest=")) digest = token.substr(13);
                    if (token.starts_with("sha256=")) digest = token.substr(7);
                    break;
                case 'l':
                    if (token.starts_with("link=")) link = token.substr(5);
                    break;
                default:
                    break;
            }
        }
        if (tail_ && (!type || (!time && *type != "dir"))) return Bail();  // /set may give them
        if (!type && setType_) type = *setType_;
        if (!time && setTime_) time = *setTime_;
        if (!type) return Fail(TSnapshotFault::NoType, number);
        if (!IsKnownType(*type)) return Fail(TSnapshotFault::UnknownType, number);
        const bool folder = *type == "dir";

        std::string_view name = name_;
        if (name.starts_with('/')) return Fail(TSnapshotFault::Absolute, number);
        const bool fullPath = name.find('/') != std::string_view::npos;
        if (name.starts_with("./")) name.remove_prefix(2);
        if (folder && name.ends_with('/')) name.remove_suffix(1);
        if (name.empty() || name == ".") {
            if (!folder) return Fail(TSnapshotFault::BadName, number);
            return true;  // the root
        }
        switch (FirstFault(name)) {
            case TComponentKind::Up:
                return Fail(TSnapshotFault::ClimbsOut, number);
            case TComponentKind::NamesNothing:
                return Fail(TSnapshotFault::BadName, number);
            case TComponentKind::Name:
                break;
        }

        if (!fullPath && !prefix_.empty()) name = full_.assign(prefix_).append(name);
        if (folder) {
            TEntryDetail detail;
            detail.mode = S_IFDIR;
            ++entries_;
            if (Keeps(name)) loaded_.Append(name, detail);
            // A bare folder name enters that folder for the lines after it (the classic form);
            // a full path leaves the current folder as it is.
            if (!fullPath) {
                folders_.push_back(prefix_.size());
                prefix_.append(name_).push_back('/');
            }
            return true;
        }
        if (!time) return Fail(TSnapshotFault::NoTime, number);
        const std::optional<std::timespec> when = ParseFileTime(*time);
        if (!when) return Fail(TSnapshotFault::BadTime, number);
        TEntryDetail detail;
        detail.lastWrite = *when;
        detail.mode = ModeOfType(*type);
        detail.size = TEntryDetail::kSizeUnknown;
        if (size) {
            const auto [end, ec] =
                std::from_chars(size->data(), size->data() + size->size(), detail.size);
            if (ec != std::errc() || end != size->data() + size->size())
                return Fail(TSnapshotFault::BadSize, number);
        }
        const bool kept = Keeps(name);
        if (kept) loaded_.Append(name, detail);
        ++files_;
        ++entries_;
        if (link) {
            if (auto fault = Unescape(*link, linkTarget_)) return Fail(*fault, number);
            if (kept) loaded_.SetLinkTarget(loaded_.Count() - 1, linkTarget_);
        }
        if (digest) {
            const std::optional<TDigest> parsed = ParseDigest(*digest);
            if (!parsed) return Fail(TSnapshotFault::BadDigest, number);
            heldDigests_ = true;
            if (kept) loaded_.SetDigest(loaded_.Count() - 1, *parsed);
        }
        if (published_ && ++unpublished_ == kTickInterval) {
            published_->fetch_add(kTickInterval, std::memory_order_relaxed);
            unpublished_ = 0;
        }
        if (!ticker_.Entry()) return Fail(TSnapshotFault::Stopped, number);
        return true;
    }

    bool Keeps(std::string_view name) const { return keep_ == nullptr || (*keep_)(name); }

    TTicker ticker_;
    TSnapshotLoadOutcome outcome_;
    TSnapshot loaded_;
    std::optional<std::string> setType_, setTime_;
    std::string prefix_;                // the classic form's current folder, with a trailing "/"
    std::vector<std::size_t> folders_;  // prefix_'s length before each folder it entered
    std::size_t endLine_ = 0;           // of the end line, once it has come
    std::size_t endCount_ = 0;
    std::size_t files_ = 0;     // entries that are not folders, which the end line counts
    std::size_t entries_ = 0;   // entry lines read, kept or not
    bool heldDigests_ = false;  // some entry, kept or not, had a digest
    std::string name_, full_, linkTarget_;
    const bool tail_;
    bool bailed_ = false;
    std::atomic<std::size_t>* published_;  // the entries read, for the thread that ticks
    int unpublished_ = 0;
    const TKeepEntry* keep_;  // null: every entry is kept
};

// Hands a loader the lines of the bytes it is fed, without their line ends: whole lines as they
// come in, while the bytes of a line not yet ended wait in `pending_`, where continuation lines (a
// line ending in "\") are joined.
class TLineSplitter {
  public:
    // `atStart`: the bytes begin with the file's first line, which never continues.
    TLineSplitter(TLoader& loader, bool atStart) : loader_(loader), atStart_(atStart) {}

    // False when the loader refused a line.
    bool Feed(std::string_view data) {
        while (!data.empty()) {
            const std::size_t end = data.find('\n');
            if (end == std::string_view::npos) {
                pending_.append(data);
                break;
            }
            std::string_view line = data.substr(0, end);
            data.remove_prefix(end + 1);
            ++number_;
            if (pending_.empty() && startOfJoined_ == 0) startOfJoined_ = number_;
            if (!line.empty() && line.back() == '\\' && (number_ > 1 || !atStart_)) {
                line.remove_suffix(1);
                pending_.append(line);
                continue;
            }
            bool ok;
            if (pending_.empty()) {
                ok = loader_.Line(line, startOfJoined_);
            } else {
                pending_.append(line);
                ok = loader_.Line(pending_, startOfJoined_);
                pending_.clear();
            }
            startOfJoined_ = 0;
            if (!ok) return false;
        }
        return true;
    }

    // Lines ended so far.
    std::size_t Lines() const { return number_; }
    // Goes on as though `lines` lines had been fed, where the ones not fed here were read
    // elsewhere: only with no line pending, or with the count as it stands.
    void Resume(std::size_t lines) { number_ = lines; }
    // The line left without its line end, or that asked for a continuation that never came; 0
    // when every line fed so far is whole.
    std::size_t Unended() const {
        if (startOfJoined_ != 0) return startOfJoined_;
        return pending_.empty() ? 0 : number_ + 1;
    }

  private:
    TLoader& loader_;
    const bool atStart_;
    std::string pending_;
    std::size_t number_ = 0;         // lines ended so far
    std::size_t startOfJoined_ = 0;  // of the line `pending_` began on
};

// How reading a part of the file ended.
enum class TRead { Done, Refused, Stopped, Failed };

// Feeds `splitter` the bytes of `fd` from `from` on, up to `to` or the file's end (`to` -1), a
// chunk at a time, adding them to `bytes`: read where the descriptor stands, which must be
// `from` (a pipe can be read so), or with `atOffset` read at `from` without moving it. `goOn` is
// asked whether to go on when a signal interrupts a read, and between chunks; `error` is set at
// Failed.
TRead ReadPart(int fd, off_t from, off_t to, bool atOffset, TLineSplitter& splitter,
               const std::function<bool(bool interrupted)>& goOn, std::uint64_t& bytes,
               int& error) {
    // Each part's buffer is fresh memory, faulted in page by page: a quarter of a megabyte costs
    // a quarter of the faults of a megabyte, for a few more reads.
    constexpr std::size_t kChunk = std::size_t{256} << 10;
    std::string chunk(kChunk, '\0');
    for (off_t at = from; to < 0 || at < to;) {
        const std::size_t want =
            to < 0 ? kChunk : static_cast<std::size_t>(std::min<off_t>(to - at, kChunk));
        const ssize_t got =
            atOffset ? pread(fd, chunk.data(), want, at) : read(fd, chunk.data(), want);
        if (got < 0 && errno == EINTR) {
            // A signal: the caller may want to stop waiting for the rest of a slow file.
            if (!goOn(true)) return TRead::Stopped;
            continue;
        }
        if (got < 0) {
            error = errno;
            return TRead::Failed;
        }
        if (got == 0) break;
        at += got;
        bytes += static_cast<std::uint64_t>(got);
        if (!splitter.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(got))))
            return TRead::Refused;
        if (!goOn(false)) return TRead::Stopped;
    }
    return TRead::Done;
}

// A large file is loaded in parts at once, one a usable core, none smaller than this: below it,
// starting a worker costs more than the part saves.
constexpr off_t kLeastPartBytes = off_t{1} << 20;

// Set by tests to force a number of parts; 0 lets the cores and the file's size decide.
std::atomic<unsigned> partsForTests{0};

// Lines and bytes of the windows FindCut looked at, from which the entries a part holds are
// guessed before it is read.
struct TLineDensity {
    std::size_t lines = 0, bytes = 0;

    // About the entries of `bytes` bytes of such lines, a little over rather than under; 0 when
    // nothing was seen.
    std::size_t EntriesIn(off_t part) const {
        if (lines == 0 || part <= 0) return 0;
        // No entry line is shorter than this: a guess from an odd window stays bounded.
        constexpr std::size_t kShortestLine = 16;
        const auto size = static_cast<std::uint64_t>(part);
        const std::uint64_t guess = size * lines / bytes;
        return static_cast<std::size_t>(
            std::min<std::uint64_t>(guess + guess / 16 + 64, size / kShortestLine + 1));
    }
};

// Where the part that begins near `from` is cut: the start of an entry line ("./") at or after
// `from`, whose line before does not continue on it; -1 when none is found close by. Counts the
// window's lines into `density`.
off_t FindCut(int fd, off_t from, TLineDensity& density) {
    std::string window(std::size_t{64} << 10, '\0');
    ssize_t got;
    do {
        got = pread(fd, window.data(), window.size(), from - 1);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return -1;
    const std::string_view seen(window.data(), static_cast<std::size_t>(got));
    density.lines += static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
    density.bytes += seen.size();
    for (std::size_t at = seen.find("\n./"); at != std::string_view::npos;
         at = seen.find("\n./", at + 1)) {
        if (at > 0 && seen[at - 1] != '\\') return from + static_cast<off_t>(at);
    }
    return -1;
}

// The parts of a large file after the first: each from its cut to the next (the last to the end
// of the file), read by a worker of a pool into a loader of its own, while the caller reads the
// first part and ticks. A worker touches only its own part's loader and splitter until the part
// is done; they share the atomics, and `done` under the mutex.
class TLaterParts {
  public:
    // Cuts a file of `size` bytes, which `fd` reads, into as many as `parts` parts of about equal
    // size, and starts reading every part but the first. Fewer where fewer cuts are found or
    // fewer workers start; none (Count 0) when no worker starts.
    TLaterParts(int fd, off_t size, unsigned parts, const TKeepEntry* keep)
        : size_(size), keepsAll_(keep == nullptr || !*keep), pool_(parts - 1) {
        const off_t each = size / static_cast<off_t>(pool_.Threads() + 1);
        off_t last = 0;
        for (std::size_t k = 1; k <= pool_.Threads(); ++k) {
            const off_t cut = FindCut(fd, each * static_cast<off_t>(k), density_);
            if (cut <= last || cut >= size) continue;
            parts_.push_back(std::make_unique<TPartRead>(cut, published_, keep));
            last = cut;
        }
        for (std::size_t k = 0; k < parts_.size(); ++k) {
            parts_[k]->to = k + 1 < parts_.size() ? parts_[k + 1]->from : -1;
            pool_.Submit([this, fd, k](TTicker*) {
                Read(fd, *parts_[k]);
                return true;
            });
        }
    }
    // A read still under way stops at its next chunk, and the pool waits for it.
    ~TLaterParts() { stop_.store(true, std::memory_order_relaxed); }
    TLaterParts(const TLaterParts&) = delete;
    TLaterParts& operator=(const TLaterParts&) = delete;

    std::size_t Count() const { return parts_.size(); }
    // About the entries of `bytes` bytes of the file, from the lines seen around the cuts.
    std::size_t EntriesIn(off_t bytes) const { return density_.EntriesIn(bytes); }
    // Where part k of these (the k+1-th of the file) begins.
    off_t From(std::size_t k) const { return parts_[k]->from; }

    // Waits for part k, ticking through `head`, the loader of the lines before it: a Step for
    // each kTickInterval entries the workers have read of every part, a Pulse when one is due or a
    // signal interrupted a read. False when the tick asked to stop. What the read threw is thrown
    // here.
    bool Wait(std::size_t k, TLoader& head) {
        TPartRead& part = *parts_[k];
        const auto steps = [&] {
            bool goOn = true;
            const std::size_t read = published_.load(std::memory_order_relaxed);
            for (; goOn && ticked_ + kTickInterval <= read; ticked_ += kTickInterval)
                goOn = head.Step();
            if (goOn && interrupted_.exchange(false, std::memory_order_relaxed))
                goOn = head.Pulse();
            return goOn;
        };
        const auto done = [&](TTicker::TClock::time_point until) {
            std::unique_lock lock(mutex_);
            return read_.wait_until(lock, until, [&] { return part.done; });
        };
        if (!WaitTicking(head.Ticker(), std::chrono::milliseconds(2), done, steps)) return false;
        if (part.thrown) std::rethrow_exception(part.thrown);
        // The steps for what the part read since the last look, or for all of it when it was
        // done before the first.
        return steps();
    }

    // What part k read, once Wait has returned true: worth taking on when it read its part whole
    // (the last one to the end of the file), or met a fault, without giving up.
    bool Usable(std::size_t k) const {
        const TPartRead& part = *parts_[k];
        if (part.how == TRead::Refused) return !part.loader.Bailed();
        return part.how == TRead::Done && (part.to < 0 || part.splitter.Unended() == 0);
    }
    TLoader& Loader(std::size_t k) { return parts_[k]->loader; }
    // The entries every part holds, once each has been waited for.
    std::size_t Entries() const {
        std::size_t entries = 0;
        for (const auto& part : parts_) entries += part->loader.Loaded().Count();
        return entries;
    }
    const TLineSplitter& Splitter(std::size_t k) const { return parts_[k]->splitter; }

  private:
    struct TPartRead {
        TPartRead(off_t start, std::atomic<std::size_t>& published, const TKeepEntry* keep)
            : from(start),
              loader(noTick, TLoader::TPart::Tail, &published, keep),
              splitter(loader, false) {}
        const off_t from;
        off_t to = -1;
        const TProgressTick noTick;
        TLoader loader;
        TLineSplitter splitter;
        TRead how = TRead::Stopped;
        std::exception_ptr thrown;
        bool done = false;  // under mutex_
    };

    void Read(int fd, TPartRead& part) {
        const auto goOn = [this](bool interrupted) {
            if (interrupted) interrupted_.store(true, std::memory_order_relaxed);
            return !stop_.load(std::memory_order_relaxed);
        };
        // What was read and why a read failed matter only to the caller, which reads the file
        // again from this part's cut whenever the part is not taken on.
        std::uint64_t bytes = 0;
        int error = 0;
        try {
            // Sized once for about the part's entries rather than doubled up to them, which
            // copied each vector and faulted in twice its pages.
            if (keepsAll_)
                part.loader.Loaded().Reserve(
                    EntriesIn((part.to < 0 ? size_ : part.to) - part.from));
            part.how = ReadPart(fd, part.from, part.to, true, part.splitter, goOn, bytes, error);
            part.loader.Publish();
            // Here rather than in the join, on the caller's thread. The last part's too: the
            // snapshot then holds no room it was not asked for.
            part.loader.Loaded().TrimNames();
        } catch (...) {
            part.thrown = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            part.done = true;
        }
        read_.notify_one();
    }

    const off_t size_;
    const bool keepsAll_;   // no TKeepEntry: the parts are sized for every entry
    TLineDensity density_;  // set before the workers start
    std::atomic<std::size_t> published_{0};
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> stop_{false};
    std::size_t ticked_ = 0;  // entries of published_ stepped for; the caller's
    std::mutex mutex_;
    std::condition_variable read_;  // a part is done
    std::vector<std::unique_ptr<TPartRead>> parts_;
    // Last, so that its workers end before the parts go.
    TWorkerPool pool_;
};

// How many parts a file of `size` bytes is loaded in.
unsigned PartsFor(off_t size) {
    if (const unsigned forced = partsForTests.load()) return forced;
    const off_t most = std::max<off_t>(1, size / kLeastPartBytes);
    return static_cast<unsigned>(std::min<off_t>(UsableCores(), most));
}

}  // namespace

namespace {

// Loads the file that `fd` reads from where it stands. With `inParts`, a large regular file is
// read in parts at once, each after the first from a cut on a worker, and each part is taken on
// in order while the lines before it leave nothing that would change its meaning; otherwise the
// lines from that part's cut are read again after them. Without it the bytes are read once, in
// order, as a pipe allows.
TSnapshotLoadOutcome Load(int fd, bool inParts, TSnapshot& target, const TProgressTick& tick,
                          const TKeepEntry& keep) {
    TLoader loader(tick, TLoader::TPart::Whole, nullptr, &keep);
    const bool keepsAll = !keep;
    struct stat st;
    const off_t size = inParts && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    const unsigned parts = size > 0 ? PartsFor(size) : 1;
    std::optional<TLaterParts> later;
    if (parts > 1) later.emplace(fd, size, parts, &keep);
    const std::size_t laterParts = later ? later->Count() : 0;
    if (laterParts > 0 && keepsAll) loader.Loaded().Reserve(later->EntriesIn(later->From(0)));

    TLineSplitter lines(loader, true);
    const auto goOn = [&](bool interrupted) { return !interrupted || loader.Pulse(); };
    std::uint64_t bytes = 0;
    int error = 0;
    TRead how =
        ReadPart(fd, 0, laterParts > 0 ? later->From(0) : -1, false, lines, goOn, bytes, error);
    std::size_t number = lines.Lines(), unended = lines.Unended();
    // While the workers still read: the parts' names are then joined without a copy.
    if (how == TRead::Done && laterParts > 0) loader.Loaded().TrimNames();
    // Every part read before any is taken on, so that the snapshot is sized once for them all.
    for (std::size_t k = 0; how == TRead::Done && k < laterParts; ++k) {
        if (!later->Wait(k, loader)) how = TRead::Stopped;
    }
    if (how == TRead::Done && laterParts > 0 && keepsAll)
        loader.Loaded().Reserve(loader.Loaded().Count() + later->Entries());
    for (std::size_t k = 0; how == TRead::Done && k < laterParts; ++k) {
        if (later->Usable(k) && unended == 0 && loader.TakesTail()) {
            if (!loader.Adopt(later->Loader(k), number)) return loader.Outcome();
            const std::size_t partUnended = later->Splitter(k).Unended();
            unended = partUnended == 0 ? 0 : partUnended + number;
            number += later->Splitter(k).Lines();
        } else {
            // Read here from this part's cut to the end, numbering on from the lines before it.
            const off_t from = later->From(k);
            later.reset();
            lines.Resume(number);
            how = ReadPart(fd, from, -1, true, lines, goOn, bytes, error);
            number = lines.Lines();
            unended = lines.Unended();
            break;
        }
    }
    switch (how) {
        case TRead::Done:
            break;
        case TRead::Refused:
            return loader.Outcome();
        case TRead::Stopped:
            loader.Fail(TSnapshotFault::Stopped, number + 1);
            return loader.Outcome();
        case TRead::Failed:
            loader.Fail(TSnapshotFault::CannotRead, 0, error);
            return loader.Outcome();
    }
    if (bytes == 0) {
        loader.Fail(TSnapshotFault::Empty, 0);
        return loader.Outcome();
    }
    if (unended != 0) {
        // The last line has no line end, or it asked for a continuation that never came.
        loader.Fail(TSnapshotFault::NoLineEnd, unended);
        return loader.Outcome();
    }
    if (!loader.Finish(number)) return loader.Outcome();
    target = std::move(loader.Loaded());
    if (loader.HeldDigests()) target.HoldDigests();
    return loader.Outcome();
}

}  // namespace

void LoadSnapshotInPartsForTests(unsigned parts) {
    partsForTests.store(parts);
}

TSnapshotLoadOutcome LoadSnapshotFile(const std::string& path, TSnapshot& target,
                                      const TProgressTick& tick, const TKeepEntry& keep) {
    const TFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        TSnapshotLoadOutcome outcome;
        outcome.fault = TSnapshotFault::CannotRead;
        outcome.error = errno;
        return outcome;
    }
    return Load(file.Get(), true, target, tick, keep);
}

TSnapshotLoadOutcome LoadSnapshotStream(int fd, TSnapshot& target, const TProgressTick& tick,
                                        const TKeepEntry& keep) {
    return Load(fd, false, target, tick, keep);
}

bool IsSnapshotFile(const std::string& path) {
    const TFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!file.Valid() || fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char head[64];
    ssize_t got;
    do {
        got = read(file.Get(), head, sizeof head);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    const std::string_view seen(head, static_cast<std::size_t>(got));
    const std::size_t end = seen.find('\n');
    return end != std::string_view::npos && IsFirstLine(seen.substr(0, end));
}

TResult<std::optional<std::string>> ReadSnapshotTree(const std::string& path) {
    const TFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) return Errno(errno);
    // The header is a few short lines; a tree's path fits in a few kilobytes.
    std::string head(std::size_t{64} * 1024, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = read(file.Get(), head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Errno(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    const TProgressTick noTick;
    TLoader loader(noTick);
    std::string_view rest = head;
    for (std::size_t number = 1;; ++number) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) break;
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        // The header ends at the first line that is not a comment (the marks are comments too).
        if (number > 1 && !line.starts_with('#')) break;
        if (!loader.Line(line, number)) return {std::nullopt};
        if (!loader.Loaded().Tree().empty()) return {loader.Loaded().Tree()};
    }
    return {std::nullopt};
}

}  // namespace kestrune
