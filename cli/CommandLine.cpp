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
#include <variant>
#include <vector>

#include "Arguments.h"
#include "Compare.h"
#include "Export.h"
#include "Fd.h"
#include "Interrupt.h"
#include "Messages.h"
#include "OutputFile.h"
#include "ProgressLine.h"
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

// Walks `root` as the window's scans do, reporting nothing, with the progress line. With `details`,
// what the walk read of each entry is kept there too, for writing the snapshot. It also stops
// when `goOn` says so.
TScanOutcome WalkQuietly(TContext& context, const std::string& root, TSnapshot& target,
                         std::vector<TEntryDetail>* details,
                         const std::function<bool()>& goOn = GoOn) {
    TFolderCounter folders;
    std::size_t seen = 0;
    context.progress.Begin("walking");
    return ScanFolder(
        root, "*.*", target,
        [&](TTickReason) {
            for (; seen < target.Count(); ++seen) folders.Add(target.Name(seen));
            context.progress.Count(target.Count(), folders.Count());
            return goOn();
        },
        details);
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
                         std::vector<TEntryDetail>* details = nullptr) {
    return ReportWalk(context, root, WalkQuietly(context, root, target, details));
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
    TSnapshot snapshot;
    std::vector<TEntryDetail> details;
    const std::optional<bool> leftOut = Walk(context, root, snapshot, &details);
    if (!leftOut) return StoppedStatus();

    TOutputFile output;
    if (const int error = output.Open(context.args.output)) {
        context.Say(OutputName(context.args), ErrorText(error));
        return kFailed;
    }
    context.progress.Begin("writing");
    std::size_t written = 0;
    const TSnapshotWriteOutcome outcome =
        WriteSnapshotFile(output.Descriptor(), snapshot, details, [&](TTickReason) {
            written += kTickInterval;
            context.progress.Part(written, snapshot.Count());
            return GoOn();
        });
    if (outcome.stopped || Interrupted()) return StoppedStatus();
    if (outcome.error != 0) {
        context.Say(OutputName(context.args), ErrorText(outcome.error));
        return kFailed;
    }
    if (const int error = output.Commit()) {
        context.Say(OutputName(context.args), ErrorText(error));
        return kFailed;
    }
    context.progress.Clear();
    return *leftOut ? kLeftOut : kDone;
}

// `found` and `unlistable` are both in the order of `after`: merged back into that order.
std::vector<std::string> InWalkOrder(const TSnapshot& after, std::vector<std::string> found,
                                     const std::vector<std::string>& unlistable) {
    if (unlistable.empty()) return found;
    std::vector<std::string> all;
    all.reserve(found.size() + unlistable.size());
    std::size_t f = 0, u = 0;
    for (std::size_t j = 0; j < after.Count() && (f < found.size() || u < unlistable.size()); ++j) {
        const std::string_view name = after.Name(j);
        if (f < found.size() && name == found[f]) {
            all.push_back(std::move(found[f++]));
        } else if (u < unlistable.size() && name == unlistable[u]) {
            all.push_back(unlistable[u++]);
        }
    }
    return all;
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

int Changes(TContext& context) {
    const std::string& file = context.args.operands[0];
    const std::string& root = context.args.operands[1];
    // The snapshot file is loaded on a thread of its own while the tree is walked: on a large tree
    // each takes seconds, and the walk leaves processor time that the load can use. What goes
    // wrong is reported as it would be one after the other: the file first.
    TSnapshot before;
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
    TSnapshot after;
    std::optional<TScanOutcome> walk;
    if (rootError == 0 && outputError == 0) {
        walk = WalkQuietly(context, root, after, nullptr, [&] { return GoOn() && !loadFailed; });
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
    const std::optional<bool> walkLeftOut = ReportWalk(context, root, *walk);
    if (!walkLeftOut) return StoppedStatus();

    context.progress.Begin("comparing");
    std::size_t examined = 0;
    const std::size_t total = context.args.removed ? after.Count() + before.Count() : after.Count();
    const TProgressTick tick = [&](TTickReason reason) {
        if (reason == TTickReason::Step) examined += kTickInterval;
        context.progress.Part(std::min(examined, total), total);
        return GoOn();
    };
    std::vector<std::string> names;
    std::vector<std::string> unlistable;
    if (context.args.removed) {
        std::vector<std::string> removed;
        if (FindRemoved(before, after, removed, tick).stopped) return StoppedStatus();
        for (std::string& name : removed) {
            if (context.args.null || CanStandAsLine(name)) {
                names.push_back(std::move(name));
            } else {
                unlistable.push_back(std::move(name));
            }
        }
    } else {
        TCompareOutcome comparison = Compare(before, after, names, tick);
        if (comparison.stopped) return StoppedStatus();
        if (context.args.null) {
            names = InWalkOrder(after, std::move(names), comparison.unlistable);
        } else {
            unlistable = std::move(comparison.unlistable);
        }
    }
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
    return *walkLeftOut || !unlistable.empty() ? kLeftOut : kDone;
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
