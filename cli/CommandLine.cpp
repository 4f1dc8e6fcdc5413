#include "CommandLine.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "Arguments.h"
#include "Background.h"
#include "ChangeRule.h"
#include "Compare.h"
#include "ContentDigests.h"
#include "Digest.h"
#include "Export.h"
#include "Fd.h"
#include "Interrupt.h"
#include "Messages.h"
#include "OutputFile.h"
#include "ProgressLine.h"
#include "RacyWrite.h"
#include "Result.h"
#include "ScanFolder.h"
#include "Snapshot.h"
#include "SnapshotFile.h"
#include "WriteAll.h"

#ifndef KESTRUNE_VERSION
#define KESTRUNE_VERSION "unknown"
#endif

namespace kestrune::cli {

namespace {

constexpr int kDone = 0;
constexpr int kLeftOut = 1;
constexpr int kFailed = 2;

int Interrupted() {
    return InterruptSignal() != 0 ? 128 + InterruptSignal() : 0;
}

// The status of a command that stopped: by a signal, or by a failure already reported.
int StoppedStatus() {
    return Interrupted() != 0 ? Interrupted() : kFailed;
}

// A tick that goes on while no interrupting signal has come.
bool GoOn() {
    return InterruptSignal() == 0;
}

// What a command shares: its options and its progress line.
struct TContext {
    const TArguments& args;
    TProgressLine progress;

    explicit TContext(const TArguments& a) : args(a), progress(!a.quiet && isatty(STDERR_FILENO)) {}

    // A message, on a clean line.
    void Say(std::string_view about, std::string_view what) {
        progress.Clear();
        Report(about, what);
    }
};

// Whether `root` is a folder that can be listed.
TResult<void> CheckRoot(const std::string& root) {
    if (!TFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).Valid()) return Errno(errno);
    return {};
}

// True when `root` is a folder that can be listed; otherwise the error is reported.
bool RootReadable(TContext& context, const std::string& root) {
    if (const TResult<void> listable = CheckRoot(root); !listable) {
        context.Say(root, ErrorText(listable.error().error));
        return false;
    }
    return true;
}

// How a step of a command ended where it can end short of a failure: with everything done, with
// something left out (already reported), or stopped, by a signal or a failure already reported.
enum class TStepEnd { Complete, LeftOut, Stopped };

// Called on the walk's thread at each tick and at the end with the entries recorded since the
// last call, [begin, end) of the target.
using TNewEntries = std::function<void(std::size_t begin, std::size_t end)>;

// Walks `root` as the window's scans do, reporting nothing, with the progress line. A target
// with details gets them. It also stops when `goOn` says so.
TScanOutcome WalkQuietly(TContext& context, const std::string& root, TSnapshot& target,
                         const std::function<bool()>& goOn = GoOn,
                         const TNewEntries& newEntries = nullptr) {
    TFolderCounter folders;
    std::size_t seen = 0, handed = 0;
    context.progress.Begin(Tr("walking"));
    TScanOutcome outcome = ScanFolder(root, "*.*", target, [&](TTickReason) {
        for (; seen < target.Count(); ++seen) folders.Add(target.Name(seen));
        context.progress.Count(target.Count(), folders.Count());
        if (newEntries) newEntries(std::exchange(handed, target.Count()), target.Count());
        return goOn();
    });
    if (newEntries && !outcome.stopped) newEntries(handed, target.Count());
    return outcome;
}

// Reports what a walk of `root` left out. Stopped when it stopped or the root could not be
// listed.
TStepEnd ReportWalk(TContext& context, const std::string& root, const TScanOutcome& walk) {
    if (walk.stopped || Interrupted()) return TStepEnd::Stopped;
    bool leftOut = false;
    for (const TUnreadable& folder : walk.unreadableFolders) {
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

// The walk, then its report: stopped when a signal stopped it or the root could not be listed.
TStepEnd Walk(TContext& context, const std::string& root, TSnapshot& target,
              const TNewEntries& newEntries) {
    return ReportWalk(context, root, WalkQuietly(context, root, target, GoOn, newEntries));
}

// Waits for the digests of the files queued in `digester` with the progress line, and puts them
// into `target`. Nothing when a signal stopped it; otherwise the files that could not be read.
std::optional<std::vector<TUndigested>> AwaitDigests(TContext& context, TDigester& digester,
                                                     TSnapshot& target) {
    context.progress.Begin(Tr("hashing"));
    std::optional<std::vector<TUndigested>> undigested =
        AwaitDigests(digester, target, [&](std::uint64_t done, std::uint64_t queued) {
            context.progress.Bytes(done, queued);
            return GoOn();
        });
    if (Interrupted()) return std::nullopt;
    return undigested;
}

// Whether the result can be written where -o says (or goes to standard output).
TResult<void> CheckOutputPlace(const TArguments& args) {
    if (!args.output) return {};
    return TOutputFile::CheckPlace(*args.output);
}

// True when the result can be written where -o says; otherwise the error is reported.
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

// Writes `names`, each ended by a line end or, with -0, a NUL byte.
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
        if (buffer.size() >= (std::size_t{1} << 20)) {
            if (TResult<void> flushed = flush(); !flushed) return flushed;
        }
    }
    return flush();
}

int Snapshot(TContext& context) {
    const std::string& root = context.args.operands[0];
    if (!RootReadable(context, root) || !OutputPlaceOk(context)) return StoppedStatus();
    TSnapshot snapshot = TSnapshot::WithDetails();
    snapshot.SetTree(SnapshotTreeOf(root));
    // The files are read for their digests beside the walk, as it records them.
    std::optional<TDigester> digester;
    if (context.args.digest) digester.emplace(root);
    const TStepEnd walked = Walk(context, root, snapshot, [&](std::size_t begin, std::size_t end) {
        if (digester) QueueFilesToDigest(*digester, snapshot, begin, end);
    });
    if (walked == TStepEnd::Stopped) return StoppedStatus();
    bool leftOut = walked == TStepEnd::LeftOut;
    if (digester) {
        const std::optional<std::vector<TUndigested>> undigested =
            AwaitDigests(context, *digester, snapshot);
        if (!undigested) return StoppedStatus();
        for (const TUndigested& file : *undigested) {
            context.Say(Shown(snapshot.Name(file.index)),
                        Fill(Tr("cannot read it for its digest (%1); it will count as changed"),
                             {ErrorText(file.error)}));
            leftOut = true;
        }
        digester.reset();
    }

    TOutputFile output;
    if (const TResult<void> opened = output.Open(context.args.output); !opened) {
        context.Say(OutputName(context.args), ErrorText(opened.error().error));
        return kFailed;
    }
    context.progress.Begin(Tr("writing"));
    std::size_t written = 0;
    const TSnapshotWriteOutcome outcome =
        WriteSnapshotFile(output.Descriptor(), snapshot, [&](TTickReason reason) {
            if (reason == TTickReason::Step) written += kTickInterval;
            context.progress.Part(std::min(written, snapshot.Count()), snapshot.Count());
            return GoOn();
        });
    if (outcome.stopped || Interrupted()) return StoppedStatus();
    if (outcome.error != 0) {
        context.Say(OutputName(context.args), ErrorText(outcome.error));
        return kFailed;
    }
    // The snapshot is complete once the command exits; a write from then on must not be able to
    // leave a file with a time it recorded.
    context.progress.Begin(Tr("waiting out the time slot of the latest write"));
    const bool waited = WaitOutRacyWrites(snapshot, [&](std::chrono::nanoseconds remaining) {
        context.progress.Remaining(remaining);
        return GoOn();
    });
    if (!waited || Interrupted()) return StoppedStatus();
    if (const TResult<void> committed = output.Commit(); !committed) {
        context.Say(OutputName(context.args), ErrorText(committed.error().error));
        return kFailed;
    }
    context.progress.Clear();
    return leftOut ? kLeftOut : kDone;
}

// Waits for the snapshot file that `loader` is loading, with the progress line. After an
// interrupting signal the loader is sent it again until it ends: the signal may have gone to
// another thread while the loader waits in a read of a pipe that nothing will write to.
TSnapshotLoadOutcome AwaitLoad(TContext& context, TBackgroundTask<TSnapshotLoadOutcome>& loader,
                               const std::atomic<std::size_t>& loadSteps) {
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

// Keeps in `names` those that can stand as a line, or all of them with -0, and returns the rest.
std::vector<std::string> TakeUnlistable(TContext& context, std::vector<std::string>& names) {
    std::vector<std::string> unlistable;
    if (context.args.null) return unlistable;
    std::erase_if(names, [&](std::string& name) {
        if (CanStandAsLine(name)) return false;
        unlistable.push_back(std::move(name));
        return true;
    });
    return unlistable;
}

// Works out the digests of the files of `after` that the content rule needs, with the progress
// line: those `digester` holds already, queued from the walk, and those of entries from
// `compared` on. Stopped when a signal stopped it; left out when a file could not be read (it then
// counts as changed, and is reported).
TStepEnd DigestChanged(TContext& context, TDigester& digester, const TSnapshot& before,
                       TSnapshot& after, std::size_t compared) {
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

// The rule `changes` compares by: the one asked for, or by content where the snapshot holds
// digests.
TChangeRule RuleOfChanges(const TArguments& args, const TSnapshot& before) {
    return args.by.value_or(before.HasDigests() ? TChangeRule::Content : TChangeRule::Time);
}

int Changes(TContext& context) {
    const std::string& file = context.args.operands[0];
    // "-": the snapshot comes from standard input, read once (the folder is then given).
    const bool fromInput = file == "-";
    const std::string fileName = fromInput ? std::string(Tr("standard input")) : file;
    // Without a folder, the one the snapshot was taken of.
    std::string root;
    if (context.args.operands.size() > 1) {
        root = context.args.operands[1];
    } else {
        const TResult<std::optional<std::string>> tree = ReadSnapshotTree(file);
        if (!tree) {
            context.Say(file, ErrorText(tree.error().error));
            return kFailed;
        }
        const std::optional<std::string>& named = *tree;
        if (!named) {
            // A file that is no snapshot at all is better told as such.
            TSnapshot probe;
            const TSnapshotLoadOutcome load =
                LoadSnapshotFile(file, probe, [](TTickReason) { return GoOn(); });
            if (Interrupted()) return Interrupted();
            if (load.fault) {
                const std::string about =
                    load.line == 0 ? file : file + ":" + std::to_string(load.line);
                context.Say(about, FaultText(*load.fault, load.error));
            } else {
                context.Say(file,
                            Tr("names no folder it was taken of; give the folder to compare"));
            }
            return kFailed;
        }
        root = *named;
        context.Say(file, Fill(Tr("comparing with the folder it was taken of, %1"), {Shown(root)}));
    }
    // The snapshot file is loaded on a thread of its own while the tree is walked: on a large tree
    // each takes seconds, and the walk leaves processor time that the load can use. What goes
    // wrong is reported as it would be one after the other: the file first.
    TSnapshot before = TSnapshot::WithDetails();
    std::atomic<std::size_t> loadSteps{0};
    std::atomic<bool> loadFailed{false};
    const auto loadBefore = [&] {
        const TProgressTick tick = [&](TTickReason reason) {
            if (reason == TTickReason::Step) loadSteps.fetch_add(1, std::memory_order_relaxed);
            return GoOn();
        };
        TSnapshotLoadOutcome outcome = fromInput ? LoadSnapshotStream(STDIN_FILENO, before, tick)
                                                 : LoadSnapshotFile(file, before, tick);
        if (outcome.fault) loadFailed = true;
        return outcome;
    };
    // Without a thread to spare, the file is loaded after the walk.
    TBackgroundTask<TSnapshotLoadOutcome> loader(loadBefore);

    const TResult<void> rootListable = CheckRoot(root);
    const TResult<void> outputPlace = CheckOutputPlace(context.args);
    TSnapshot after = TSnapshot::WithDetails();
    std::optional<TScanOutcome> walk;
    // By content, the files the rule must read are queued as the walk records them, once the
    // snapshot file is loaded, so that they are read beside the rest of the walk.
    std::optional<TDigester> digester;
    std::size_t compared = 0;  // the entries of `after` looked at for the digester
    const auto queueToCompare = [&](std::size_t, std::size_t end) {
        if (context.args.removed || !loader.OnThread() || !loader.WaitFor(std::chrono::seconds(0)))
            return;
        if (loadFailed || RuleOfChanges(context.args, before) != TChangeRule::Content ||
            !before.HasDigests())
            return;
        if (!digester) digester.emplace(root);
        QueueFilesToCompare(*digester, before, after, std::exchange(compared, end), end);
    };
    if (rootListable && outputPlace) {
        walk = WalkQuietly(
            context, root, after, [&] { return GoOn() && !loadFailed; }, queueToCompare);
    }
    const TSnapshotLoadOutcome load =
        loader.OnThread() ? AwaitLoad(context, loader, loadSteps) : loader.Get();
    if (Interrupted()) return Interrupted();
    if (load.fault) {
        const std::string about =
            load.line == 0 ? fileName : fileName + ":" + std::to_string(load.line);
        context.Say(about, FaultText(*load.fault, load.error));
        return kFailed;
    }
    if (!rootListable) {
        context.Say(root, ErrorText(rootListable.error().error));
        return kFailed;
    }
    if (!outputPlace) {
        context.Say(*context.args.output, ErrorText(outputPlace.error().error));
        return kFailed;
    }
    const TChangeRule rule = RuleOfChanges(context.args, before);
    if (rule == TChangeRule::Content && !before.HasDigests() && !context.args.removed) {
        context.Say(fileName,
                    Tr("holds no digests: take the snapshot with --digest for --by content"));
        return kFailed;
    }
    const TStepEnd walked = ReportWalk(context, root, *walk);
    if (walked == TStepEnd::Stopped) return StoppedStatus();
    bool leftOut = walked == TStepEnd::LeftOut;
    if (rule == TChangeRule::Content && !context.args.removed) {
        if (!digester) digester.emplace(root);
        const TStepEnd digested = DigestChanged(context, *digester, before, after, compared);
        if (digested == TStepEnd::Stopped) return StoppedStatus();
        leftOut = leftOut || digested == TStepEnd::LeftOut;
    }

    context.progress.Begin(Tr("comparing"));
    std::size_t examined = 0;
    const std::size_t total = context.args.removed ? after.Count() + before.Count() : after.Count();
    const TProgressTick tick = [&](TTickReason reason) {
        if (reason == TTickReason::Step) examined += kTickInterval;
        context.progress.Part(std::min(examined, total), total);
        return GoOn();
    };
    std::vector<std::string> names;
    const TCompareOutcome comparison = context.args.removed
                                           ? FindRemoved(before, after, names, tick)
                                           : Compare(before, after, names, tick, rule);
    if (comparison.stopped) return StoppedStatus();
    const std::vector<std::string> unlistable = TakeUnlistable(context, names);
    if (Interrupted()) return Interrupted();

    TOutputFile output;
    TResult<void> written = output.Open(context.args.output);
    if (written) written = WriteList(output.Descriptor(), names, context.args.null);
    if (Interrupted()) return Interrupted();
    if (written) written = output.Commit();
    if (!written) {
        context.Say(OutputName(context.args), ErrorText(written.error().error));
        return kFailed;
    }
    context.progress.Clear();
    for (const std::string& name : unlistable)
        context.Say(Shown(name), Tr("not listed: the name cannot stand as one line (see -0)"));
    return leftOut || !unlistable.empty() ? kLeftOut : kDone;
}

// The whole of `fd`, read so that an interrupting signal ends the wait.
TResult<std::string> ReadAll(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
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
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The names of a list: each ended by a line end (or a NUL byte with -0); the last one need not be.
std::vector<std::string> SplitList(std::string_view text, bool null) {
    std::vector<std::string> lines;
    const char end = null ? '\0' : '\n';
    while (!text.empty()) {
        const std::size_t at = text.find(end);
        lines.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return lines;
}

int Export(TContext& context) {
    const std::string& source = context.args.operands[0];
    const std::string& dest = context.args.operands[1];
    const bool fromInput = context.args.operands.size() < 3 || context.args.operands[2] == "-";
    const std::string listName = fromInput ? Tr("standard input") : context.args.operands[2];

    const auto readList = [&]() -> TResult<std::string> {
        if (fromInput) return ReadAll(STDIN_FILENO);
        const TFd list(open(listName.c_str(), O_RDONLY | O_CLOEXEC));
        if (!list.Valid()) return Errno(errno);
        return ReadAll(list.Get());
    };
    std::vector<std::string> lines;
    {
        const TResult<std::string> text = readList();
        if (Interrupted()) return Interrupted();
        if (!text) {
            context.Say(listName, ErrorText(text.error().error));
            return kFailed;
        }
        lines = SplitList(*text, context.args.null);
    }
    struct stat st;
    const int missing = stat(source.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (missing != 0) {
        context.Say(source, ErrorText(missing));
        return kFailed;
    }

    // The command line's destination is made as `mkdir -p` makes it, and one that cannot be
    // used at all is one error rather than one for each line.
    TExportOptions options;
    options.createRelativeRoot = true;
    options.refuseUnusableRoot = true;
    int outputError = 0;  // of the first failed write of a placed line
    if (context.args.verbose) {
        // Each line as it reads, ended as the list's lines are, so that it can serve as a list.
        const char end = context.args.null ? '\0' : '\n';
        options.placed = [&, end](std::size_t line) {
            context.progress.Clear();
            std::string text = lines[line];
            text.push_back(end);
            if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && outputError == 0)
                outputError = errno != 0 ? errno : EIO;
        };
    }
    context.progress.Begin(Tr("copying"));
    const TExportOutcome outcome = ExportPatch(
        source, dest, lines,
        [&](const TExportProgress& progress) {
            context.progress.Export(progress);
            return GoOn();
        },
        options);
    if (context.args.verbose && std::fflush(stdout) != 0 && outputError == 0)
        outputError = errno != 0 ? errno : EIO;
    if (outcome.stopped || Interrupted()) return StoppedStatus();
    if (outcome.error == TExportError::DestinationUnusable) {
        context.Say(dest,
                    Fill(Tr("cannot be the destination: %1"), {ErrorText(outcome.rootError)}));
        return kFailed;
    }
    if (outcome.error) {
        context.Say(dest, Tr("Unable to create directory"));
        return kFailed;
    }
    context.progress.Clear();
    for (const TExportFailure& failure : outcome.failures)
        context.Say(Shown(failure.name), CopyFailureText(failure));
    if (outputError != 0) {
        context.Say(Tr("standard output"), ErrorText(outputError));
        return kFailed;
    }
    return outcome.failures.empty() ? kDone : kLeftOut;
}

}  // namespace

bool WantsCommandLine(int argc, char** argv) {
    if (argc < 2) return false;
    const std::string first = argv[1];
    if (argc > 2 || first.starts_with('-') || first == "snapshot" || first == "changes" ||
        first == "export")
        return true;
    struct stat st;
    const bool folder = stat(first.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return !folder && !IsSnapshotFile(first);
}

int RunCommandLine(int argc, char** argv) {
    StartTranslations();
    SetProgramName(argc > 0 ? argv[0] : nullptr);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = ParseArguments(args);
    if (const TUsageError* usage = std::get_if<TUsageError>(&parsed)) {
        std::string text = ProgramName() + ": " + usage->text + "\n";
        if (usage->showUsage) text += UsageLines(ProgramName());
        text += Fill(Tr("Try '%1 --help' for more information."), {ProgramName()}) + "\n";
        std::fputs(text.c_str(), stderr);
        return kFailed;
    }
    const auto& arguments = std::get<TArguments>(parsed);
    switch (arguments.command) {
        case TCommand::Help:
            std::fputs(HelpText(ProgramName()).c_str(), stdout);
            return std::fflush(stdout) == 0 ? kDone : kFailed;
        case TCommand::Version:
            std::printf("%s %s\n", ProgramName().c_str(), KESTRUNE_VERSION);
            return std::fflush(stdout) == 0 ? kDone : kFailed;
        default:
            break;
    }
    InstallInterruptHandlers();
    TContext context(arguments);
    switch (arguments.command) {
        case TCommand::Snapshot:
            return Snapshot(context);
        case TCommand::Changes:
            return Changes(context);
        case TCommand::Export:
            return Export(context);
        default:
            return kFailed;
    }
}

}  // namespace kestrune::cli
