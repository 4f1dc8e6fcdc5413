/*
 * Gives the commands their shared steps: exit statuses derived from the interrupting signal,
 * checks of the root folder and of -o's place that report their own errors, a walk that drives the
 * progress line and then reports what it left out, waits for digests and for a snapshot loaded in
 * the background, and the reading, splitting and writing of name lists. The waits pass GoOn as
 * their tick, so an interrupting signal ends them, and Interrupted or StoppedStatus then turns
 * that into the exit status. WalkQuietly hands each batch of new entries to a callback so that
 * digesting can run beside the walk, and ReportWalk and DigestChanged fold their outcomes into a
 * TStepEnd.
 */
#include "CommandContext.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "Compare.h"
#include "Fd.h"
#include "Interrupt.h"
#include "OutputFile.h"
#include "Ticker.h"
#include "WriteAll.h"

namespace kestrune::cli {

// This is the shell's status for a death by signal: a signal numbered 15 gives 143, and no signal
// gives 0, which callers test as false.
int Interrupted() {
    return InterruptSignal() != 0 ? 128 + InterruptSignal() : 0;
}

// A signal's status wins over kFailed (2), so a stop caused by an interrupt is not reported as an
// ordinary failure.
int StoppedStatus() {
    return Interrupted() != 0 ? Interrupted() : kFailed;
}

bool GoOn() {
    return InterruptSignal() == 0;
}

TResult<void> CheckRoot(const std::string& root) {
    // O_DIRECTORY makes the open fail for anything that is not a folder, so one call tells both
    // that the root is a folder and that it can be opened for reading; the descriptor serves only
    // this check.
    if (!TFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).Valid()) return Errno(errno);
    return {};
}

bool RootReadable(TContext& context, const std::string& root) {
    if (const TResult<void> listable = CheckRoot(root); !listable) {
        context.Say(root, ErrorText(listable.error().error));
        return false;
    }
    return true;
}

TScanOutcome WalkQuietly(TContext& context, const std::string& root, TSnapshot& target,
                         const std::function<bool()>& goOn, const TNewEntries& newEntries) {
    TFolderCounter folders;
    std::size_t seen = 0, handed = 0;
    context.progress.Begin(Tr("walking"));
    // `seen` runs over the entries recorded so far so that each adds its folder once; `handed`
    // marks where the last newEntries call ended, and std::exchange passes [handed, Count()) and
    // moves the mark in one step. Example: ticks at 100 and 250 entries hand [0,100) and then
    // [100,250).
    TScanOutcome outcome = ScanFolder(root, "*.*", target, [&](TTickReason) {
        for (; seen < target.Count(); ++seen) folders.Add(target.Name(seen));
        context.progress.Count(target.Count(), folders.Count());
        if (newEntries) newEntries(std::exchange(handed, target.Count()), target.Count());
        return goOn();
    });
    // Entries recorded after the last tick go out here; after a stop the remainder is not handed.
    if (newEntries && !outcome.stopped) newEntries(handed, target.Count());
    return outcome;
}

TStepEnd ReportWalk(TContext& context, const std::string& root, const TScanOutcome& walk) {
    // An interrupt counts as a stop even when the walk itself ran to its end, so the caller
    // returns the signal's status.
    if (walk.stopped || Interrupted()) return TStepEnd::Stopped;
    bool leftOut = false;
    for (const TUnreadable& folder : walk.unreadableFolders) {
        // A root that cannot be listed leaves nothing to compare, so it ends the step at once
        // instead of counting as left out.
        if (folder.path == root) {
            context.Say(root, Fill(Tr("cannot be listed: %1"), {ErrorText(folder.error)}));
            return TStepEnd::Stopped;
        }
        if (folder.loop) {
            context.Say(Shown(folder.path), Tr("file system loop: the same folder as one above it "
                                               "(a bind mount); not walked into again"));
        } else {
            context.Say(Shown(folder.path),
                        Fill(Tr("cannot read this folder (%1); what is below it is left out"),
                             {ErrorText(folder.error)}));
        }
        leftOut = true;
    }
    for (const TUnreadable& file : walk.unreadableFiles) {
        context.Say(Shown(file.path), Fill(Tr("cannot read its type or time (%1); left out"),
                                           {ErrorText(file.error)}));
        leftOut = true;
    }
    return leftOut ? TStepEnd::LeftOut : TStepEnd::Complete;
}

TStepEnd Walk(TContext& context, const std::string& root, TSnapshot& target,
              const TNewEntries& newEntries) {
    return ReportWalk(context, root, WalkQuietly(context, root, target, GoOn, newEntries));
}

std::optional<std::vector<TUndigested>> AwaitDigests(TContext& context, TDigester& digester,
                                                     TSnapshot& target) {
    context.progress.Begin(Tr("hashing"));
    std::optional<std::vector<TUndigested>> undigested =
        AwaitDigests(digester, target, [&](std::uint64_t done, std::uint64_t queued) {
            context.progress.Bytes(done, queued);
            return GoOn();
        });
    // This check catches a signal that came after the last tick, so a late interrupt still gives
    // nothing.
    if (Interrupted()) return std::nullopt;
    return undigested;
}

TResult<void> CheckOutputPlace(const TArguments& args) {
    if (!args.output) return {};
    return TOutputFile::CheckPlace(*args.output);
}

bool OutputPlaceOk(TContext& context) {
    if (const TResult<void> place = CheckOutputPlace(context.args); !place) {
        context.Say(*context.args.output, ErrorText(place.error().error));
        return false;
    }
    return true;
}

std::string OutputName(const TArguments& args) {
    return args.output ? *args.output : std::string(Tr("standard output"));
}

TResult<void> WriteList(int fd, const std::vector<std::string>& names, bool null) {
    std::string buffer;
    const char end = null ? '\0' : '\n';
    const auto flush = [&]() -> TResult<void> {
        if (TResult<void> written = WriteAll(fd, buffer.data(), buffer.size(), -1, GoOn); !written)
            return written;
        buffer.clear();
        return {};
    };
    for (const std::string& name : names) {
        buffer.append(name).push_back(end);
        // Names are gathered and written once the buffer reaches 1 MiB (1 << 20 bytes), so a long
        // list takes few writes while the buffer stays bounded; whatever is left goes out in the
        // final flush.
        if (buffer.size() >= (std::size_t{1} << 20)) {
            if (TResult<void> flushed = flush(); !flushed) return flushed;
        }
    }
    return flush();
}

TSnapshotLoadOutcome AwaitLoad(TContext& context, TBackgroundTask<TSnapshotLoadOutcome>& loader,
                               const std::atomic<std::size_t>& loadSteps) {
    // A load that is already over goes straight to Get, with no progress shown.
    if (!loader.WaitFor(std::chrono::seconds(0))) {
        context.progress.Begin(Tr("loading"));
        const auto show = [&] {
            context.progress.Count(
                loadSteps.load(std::memory_order_relaxed) * std::size_t{kTickInterval}, 0);
            if (const int signal = InterruptSignal()) pthread_kill(loader.NativeHandle(), signal);
            return true;
        };
        show();
        TTicker noPulses{TProgressTick()};
        WaitTicking(
            noPulses, kTickPeriod,
            [&loader](TTicker::TClock::time_point until) { return loader.WaitUntil(until); }, show);
    }
    return loader.Get();
}

std::vector<std::string> TakeUnlistable(TContext& context, std::vector<std::string>& names) {
    std::vector<std::string> unlistable;
    // With -0 a name is ended by a NUL byte, which no file name holds, so every name can be
    // listed.
    if (context.args.null) return unlistable;
    // The name is moved out just before its element is erased, so the emptied string is never
    // written; erase_if keeps the remaining names in order.
    std::erase_if(names, [&](std::string& name) {
        if (CanStandAsLine(name)) return false;
        unlistable.push_back(std::move(name));
        return true;
    });
    return unlistable;
}

TStepEnd DigestChanged(TContext& context, TDigester& digester, const TSnapshot& before,
                       TSnapshot& after, std::size_t compared) {
    // Entries before `compared` were queued beside the walk; only the rest are queued here, so
    // none is queued twice.
    QueueFilesToCompare(digester, before, after, compared, after.Count());
    const std::optional<std::vector<TUndigested>> undigested =
        AwaitDigests(context, digester, after);
    if (!undigested || Interrupted()) return TStepEnd::Stopped;
    for (const TUndigested& unread : *undigested) {
        context.Say(Shown(after.Name(unread.index)),
                    Fill(Tr("cannot read it to compare its contents (%1); listed as changed"),
                         {ErrorText(unread.error)}));
    }
    return undigested->empty() ? TStepEnd::Complete : TStepEnd::LeftOut;
}

TChangeRule RuleOfChanges(const TArguments& args, const TSnapshot& before) {
    // An explicit --by wins; otherwise a snapshot with digests is compared by content and one
    // without by time.
    return args.by.value_or(before.HasDigests() ? TChangeRule::Content : TChangeRule::Time);
}

TResult<std::string> ReadAll(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        // poll waits before each read; EINTR retries only while GoOn holds, so a signal ends the
        // wait with that error, and EAGAIN from a nonblocking descriptor goes back to poll instead
        // of failing.
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) {
            if (errno == EINTR && GoOn()) continue;
            return Errno(errno);
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR && GoOn()) continue;
            if (errno == EAGAIN) continue;
            return Errno(errno);
        }
        // End of file returns all that was read; an empty input gives an empty string.
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> SplitList(std::string_view text, bool null) {
    std::vector<std::string> lines;
    const char end = null ? '\0' : '\n';
    // The loop stops once the text is used up, so a final end makes no empty last name, while two
    // ends in a row do. Example: "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"}, and ""
    // gives no names.
    while (!text.empty()) {
        const std::size_t at = text.find(end);
        lines.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return lines;
}

}  // namespace kestrune::cli
