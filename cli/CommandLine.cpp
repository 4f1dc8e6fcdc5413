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
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "Arguments.h"
#include "ChangeRule.h"
#include "Compare.h"
#include "Digest.h"
#include "Export.h"
#include "Fd.h"
#include "Interrupt.h"
#include "Messages.h"
#include "OutputFile.h"
#include "ProgressLine.h"
#include "RacyWrite.h"
#include "ScanFolder.h"
#include "Snapshot.h"
#include "SnapshotFile.h"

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

// 0 when `root` is a folder that can be listed, otherwise the errno.
int RootError(const std::string& root) {
    return TFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).Valid() ? 0 : errno;
}

// True when `root` is a folder that can be listed; otherwise the error is reported.
bool RootReadable(TContext& context, const std::string& root) {
    if (const int error = RootError(root)) {
        context.Say(root, ErrorText(error));
        return false;
    }
    return true;
}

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
    context.progress.Begin("walking");
    TScanOutcome outcome = ScanFolder(root, "*.*", target, [&](TTickReason) {
        for (; seen < target.Count(); ++seen) folders.Add(target.Name(seen));
        context.progress.Count(target.Count(), folders.Count());
        if (newEntries) newEntries(std::exchange(handed, target.Count()), target.Count());
        return goOn();
    });
    if (newEntries && !outcome.stopped) newEntries(handed, target.Count());
    return outcome;
}

// Reports what a walk of `root` left out. Nothing when it stopped or the root could not be listed;
// otherwise whether something was left out.
std::optional<bool> ReportWalk(TContext& context, const std::string& root,
                               const TScanOutcome& walk) {
    if (walk.stopped || Interrupted()) return std::nullopt;
    bool leftOut = false;
    for (const TUnreadable& folder : walk.unreadableFolders) {
        if (folder.path == root) {
            context.Say(root, "cannot be listed: " + ErrorText(folder.error));
            return std::nullopt;
        }
        if (folder.loop) {
            context.Say(Shown(folder.path),
                        "file system loop: the same folder as one above it "
                        "(a bind mount); not walked into again");
        } else {
            context.Say(Shown(folder.path), "cannot read this folder (" + ErrorText(folder.error) +
                                                "); what is below it is left out");
        }
        leftOut = true;
    }
    for (const TUnreadable& file : walk.unreadableFiles) {
        context.Say(Shown(file.path),
                    "cannot read its type or time (" + ErrorText(file.error) + "); left out");
        leftOut = true;
    }
    return leftOut;
}

// The walk, then its report: nothing when a signal stopped it or the root could not be listed,
// otherwise whether something was left out.
std::optional<bool> Walk(TContext& context, const std::string& root, TSnapshot& target,
                         const TNewEntries& newEntries) {
    return ReportWalk(context, root, WalkQuietly(context, root, target, GoOn, newEntries));
}

// Waits for the digests of the files queued in `digester` with the progress line, and puts them
// into `target`. Nothing when a signal stopped it; otherwise the files that could not be read.
std::optional<std::vector<TUndigested>> AwaitDigests(TContext& context, TDigester& digester,
                                                     TSnapshot& target) {
    context.progress.Begin("hashing");
    const bool done = digester.Finish([&](TTickReason) {
        context.progress.Bytes(digester.BytesDone(), digester.BytesQueued());
        return GoOn();
    });
    if (!done || Interrupted()) return std::nullopt;
    return digester.Deliver(target);
}

// 0 when the result can be written where -o says (or goes to standard output), otherwise the
// errno.
int OutputPlaceError(const TArguments& args) {
    return args.output ? TOutputFile::CheckPlace(*args.output) : 0;
}

// True when the result can be written where -o says; otherwise the error is reported.
bool OutputPlaceOk(TContext& context) {
    if (const int error = OutputPlaceError(context.args)) {
        context.Say(*context.args.output, ErrorText(error));
        return false;
    }
    return true;
}

std::string OutputName(const TArguments& args) {
    return args.output ? *args.output : std::string("standard output");
}

// Writes `names`, each ended by a line end or, with -0, a NUL byte. 0 or errno.
int WriteList(int fd, const std::vector<std::string>& names, bool null) {
    std::string buffer;
    const char end = null ? '\0' : '\n';
    const auto flush = [&]() -> int {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t n = write(fd, buffer.data() + done, buffer.size() - done);
            if (n < 0 && errno == EINTR) {
                if (!GoOn()) return EINTR;
                continue;
            }
            if (n < 0) return errno;
            done += static_cast<std::size_t>(n);
        }
        buffer.clear();
        return 0;
    };
    for (const std::string& name : names) {
        buffer.append(name).push_back(end);
        if (buffer.size() >= (std::size_t{1} << 20)) {
            if (const int error = flush()) return error;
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
    const std::optional<bool> walkLeftOut =
        Walk(context, root, snapshot, [&](std::size_t begin, std::size_t end) {
            if (!digester) return;
            for (std::size_t i = begin; i < end; ++i) {
                const TEntryDetail& detail = snapshot.DetailOf(i);
                if (S_ISREG(detail.mode))
                    digester->Add(i, std::string(snapshot.Name(i)), detail.size);
            }
        });
    if (!walkLeftOut) return StoppedStatus();
    bool leftOut = *walkLeftOut;
    if (digester) {
        const std::optional<std::vector<TUndigested>> undigested =
            AwaitDigests(context, *digester, snapshot);
        if (!undigested) return StoppedStatus();
        for (const TUndigested& file : *undigested) {
            context.Say(Shown(snapshot.Name(file.index)), "cannot read it for its digest (" +
                                                              ErrorText(file.error) +
                                                              "); it will count as changed");
            leftOut = true;
        }
        digester.reset();
    }

    TOutputFile output;
    if (const int error = output.Open(context.args.output)) {
        context.Say(OutputName(context.args), ErrorText(error));
        return kFailed;
    }
    context.progress.Begin("writing");
    std::size_t written = 0;
    const TSnapshotWriteOutcome outcome =
        WriteSnapshotFile(output.Descriptor(), snapshot, [&](TTickReason) {
            written += kTickInterval;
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
    context.progress.Begin("waiting out the time slot of the latest write");
    const bool waited = WaitOutRacyWrites(snapshot, [&](std::chrono::nanoseconds remaining) {
        context.progress.Remaining(remaining);
        return GoOn();
    });
    if (!waited || Interrupted()) return StoppedStatus();
    if (const int error = output.Commit()) {
        context.Say(OutputName(context.args), ErrorText(error));
        return kFailed;
    }
    context.progress.Clear();
    return leftOut ? kLeftOut : kDone;
}

// Joins a thread, if it was started, on every way out.
class TJoinOnExit {
  public:
    explicit TJoinOnExit(std::thread& thread) : thread_(thread) {}
    ~TJoinOnExit() {
        if (thread_.joinable()) thread_.join();
    }
    TJoinOnExit(const TJoinOnExit&) = delete;
    TJoinOnExit& operator=(const TJoinOnExit&) = delete;

  private:
    std::thread& thread_;
};

// Waits for the snapshot file that `loader` is loading, with the progress line. After an
// interrupting signal the loader is sent it again until it ends: the signal may have gone to
// another thread while the loader waits in a read of a pipe that nothing will write to.
TSnapshotLoadOutcome AwaitLoad(TContext& context, std::thread& loader,
                               std::future<TSnapshotLoadOutcome>& loaded,
                               const std::atomic<std::size_t>& loadSteps) {
    if (loaded.wait_for(std::chrono::seconds(0)) == std::future_status::timeout) {
        context.progress.Begin("loading");
        do {
            context.progress.Count(
                loadSteps.load(std::memory_order_relaxed) * std::size_t{kTickInterval}, 0);
            if (const int signal = InterruptSignal()) pthread_kill(loader.native_handle(), signal);
        } while (loaded.wait_for(kTickPeriod) == std::future_status::timeout);
    }
    loader.join();
    return loaded.get();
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
// line. Nothing when a signal stopped it; otherwise whether a file could not be read (it then
// counts as changed, and is reported).
std::optional<bool> DigestChanged(TContext& context, const std::string& root,
                                  const TSnapshot& before, TSnapshot& after) {
    std::vector<std::size_t> needed;
    for (std::size_t j = 0; j < after.Count(); ++j) {
        const std::ptrdiff_t k = before.IndexOfSameFile(after.Name(j), after);
        if (k >= 0 && NeedsDigest(before, static_cast<std::size_t>(k), after, j))
            needed.push_back(j);
    }
    // The largest first, so that the workers do not end with one of them alone on a large file.
    std::stable_sort(needed.begin(), needed.end(), [&](std::size_t a, std::size_t b) {
        return after.DetailOf(a).size > after.DetailOf(b).size;
    });
    TDigester digester(root);
    for (const std::size_t j : needed)
        digester.Add(j, std::string(after.Name(j)), after.DetailOf(j).size);
    const std::optional<std::vector<TUndigested>> undigested =
        AwaitDigests(context, digester, after);
    if (!undigested) return std::nullopt;
    for (const TUndigested& unread : *undigested) {
        context.Say(Shown(after.Name(unread.index)), "cannot read it to compare its contents (" +
                                                         ErrorText(unread.error) +
                                                         "); listed as changed");
    }
    return !undigested->empty();
}

int Changes(TContext& context) {
    const std::string& file = context.args.operands[0];
    // Without a folder, the one the snapshot was taken of.
    std::string root;
    if (context.args.operands.size() > 1) {
        root = context.args.operands[1];
    } else {
        int error = 0;
        const std::optional<std::string> tree = ReadSnapshotTree(file, error);
        if (error != 0) {
            context.Say(file, ErrorText(error));
            return kFailed;
        }
        if (!tree) {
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
                context.Say(file, "names no folder it was taken of; give the folder to compare");
            }
            return kFailed;
        }
        root = *tree;
        context.Say(file, "comparing with the folder it was taken of, " + Shown(root));
    }
    // The snapshot file is loaded on a thread of its own while the tree is walked: on a large tree
    // each takes seconds, and the walk leaves processor time that the load can use. What goes
    // wrong is reported as it would be one after the other: the file first.
    TSnapshot before = TSnapshot::WithDetails();
    std::atomic<std::size_t> loadSteps{0};
    std::atomic<bool> loadFailed{false};
    const auto loadBefore = [&] {
        TSnapshotLoadOutcome outcome = LoadSnapshotFile(file, before, [&](TTickReason) {
            loadSteps.fetch_add(1, std::memory_order_relaxed);
            return GoOn();
        });
        if (outcome.fault) loadFailed = true;
        return outcome;
    };
    std::packaged_task<TSnapshotLoadOutcome()> task(loadBefore);
    std::future<TSnapshotLoadOutcome> loaded = task.get_future();
    std::thread loader;
    try {
        loader = std::thread(std::move(task));
    } catch (const std::system_error&) {
        // No thread to spare: the file is loaded after the walk.
    }
    const TJoinOnExit joinLoader(loader);

    const int rootError = RootError(root);
    const int outputError = OutputPlaceError(context.args);
    TSnapshot after = TSnapshot::WithDetails();
    std::optional<TScanOutcome> walk;
    if (rootError == 0 && outputError == 0) {
        walk = WalkQuietly(context, root, after, [&] { return GoOn() && !loadFailed; });
    }
    const TSnapshotLoadOutcome load =
        loader.joinable() ? AwaitLoad(context, loader, loaded, loadSteps) : loadBefore();
    if (Interrupted()) return Interrupted();
    if (load.fault) {
        const std::string about = load.line == 0 ? file : file + ":" + std::to_string(load.line);
        context.Say(about, FaultText(*load.fault, load.error));
        return kFailed;
    }
    if (rootError != 0) {
        context.Say(root, ErrorText(rootError));
        return kFailed;
    }
    if (outputError != 0) {
        context.Say(*context.args.output, ErrorText(outputError));
        return kFailed;
    }
    const TChangeRule rule =
        context.args.by.value_or(before.HasDigests() ? TChangeRule::Content : TChangeRule::Time);
    if (rule == TChangeRule::Content && !before.HasDigests() && !context.args.removed) {
        context.Say(file, "holds no digests: take the snapshot with --digest for --by content");
        return kFailed;
    }
    const std::optional<bool> walkLeftOut = ReportWalk(context, root, *walk);
    if (!walkLeftOut) return StoppedStatus();
    bool leftOut = *walkLeftOut;
    if (rule == TChangeRule::Content && !context.args.removed) {
        const std::optional<bool> unread = DigestChanged(context, root, before, after);
        if (!unread) return StoppedStatus();
        leftOut = leftOut || *unread;
    }

    context.progress.Begin("comparing");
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
    int error = output.Open(context.args.output);
    if (error == 0) error = WriteList(output.Descriptor(), names, context.args.null);
    if (Interrupted()) return Interrupted();
    if (error == 0) error = output.Commit();
    if (error != 0) {
        context.Say(OutputName(context.args), ErrorText(error));
        return kFailed;
    }
    context.progress.Clear();
    for (const std::string& name : unlistable)
        context.Say(Shown(name), "not listed: the name cannot stand as one line (see -0)");
    return leftOut || !unlistable.empty() ? kLeftOut : kDone;
}

// The whole of `fd`, read so that an interrupting signal ends the wait. 0 or errno.
int ReadAll(int fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) {
            if (errno == EINTR && GoOn()) continue;
            return errno;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR && GoOn()) continue;
            if (errno == EAGAIN) continue;
            return errno;
        }
        if (n == 0) return 0;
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
    const std::string listName = fromInput ? "standard input" : context.args.operands[2];

    std::string text;
    int error = 0;
    if (fromInput) {
        error = ReadAll(STDIN_FILENO, text);
    } else {
        const TFd list(open(listName.c_str(), O_RDONLY | O_CLOEXEC));
        error = list.Valid() ? ReadAll(list.Get(), text) : errno;
    }
    if (Interrupted()) return Interrupted();
    if (error != 0) {
        context.Say(listName, ErrorText(error));
        return kFailed;
    }
    const std::vector<std::string> lines = SplitList(text, context.args.null);
    text = std::string();
    struct stat st;
    const int missing = stat(source.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (missing != 0) {
        context.Say(source, ErrorText(missing));
        return kFailed;
    }

    context.progress.Begin("copying");
    const TExportOutcome outcome =
        ExportPatch(source, dest, lines, [&](const TExportProgress& progress) {
            context.progress.Export(progress);
            return GoOn();
        });
    if (outcome.stopped || Interrupted()) return StoppedStatus();
    if (outcome.error) {
        context.Say(dest, "Unable to create directory");
        return kFailed;
    }
    context.progress.Clear();
    for (const TExportFailure& failure : outcome.failures)
        context.Say(Shown(failure.name), CopyFailureText(failure));
    return outcome.failures.empty() ? kDone : kLeftOut;
}

}  // namespace

bool WantsCommandLine(int argc, char** argv) {
    if (argc < 2) return false;
    const std::string_view first = argv[1];
    return first == "snapshot" || first == "changes" || first == "export" || first == "--help" ||
           first == "-h" || first == "--version";
}

int RunCommandLine(int argc, char** argv) {
    SetProgramName(argc > 0 ? argv[0] : nullptr);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = ParseArguments(args);
    if (const std::string* usage = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n",
                     ProgramName().c_str(), usage->c_str(), ProgramName().c_str());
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
