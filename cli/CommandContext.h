#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Arguments.h"
#include "Background.h"
#include "ChangeRule.h"
#include "ContentDigests.h"
#include "Digest.h"
#include "Messages.h"
#include "ProgressLine.h"
#include "Result.h"
#include "ScanFolder.h"
#include "Snapshot.h"
#include "SnapshotFile.h"

namespace kestrune::cli {

// What the commands share: the exit statuses, the signal's answer, the walk with its report, the
// output's place, the lists read and written. Each command's body lives in a file of its own.

constexpr int kDone = 0;
constexpr int kLeftOut = 1;
constexpr int kFailed = 2;

// 128 + the interrupting signal's number once one has come, else 0.
int Interrupted();

// The status of a command that stopped: by a signal, or by a failure already reported.
int StoppedStatus();

// A tick that goes on while no interrupting signal has come.
bool GoOn();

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
TResult<void> CheckRoot(const std::string& root);

// True when `root` is a folder that can be listed; otherwise the error is reported.
bool RootReadable(TContext& context, const std::string& root);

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
                         const TNewEntries& newEntries = nullptr);

// Reports what a walk of `root` left out. Stopped when it stopped or the root could not be
// listed.
TStepEnd ReportWalk(TContext& context, const std::string& root, const TScanOutcome& walk);

// The walk, then its report: stopped when a signal stopped it or the root could not be listed.
TStepEnd Walk(TContext& context, const std::string& root, TSnapshot& target,
              const TNewEntries& newEntries);

// Waits for the digests of the files queued in `digester` with the progress line, and puts them
// into `target`. Nothing when a signal stopped it; otherwise the files that could not be read.
std::optional<std::vector<TUndigested>> AwaitDigests(TContext& context, TDigester& digester,
                                                     TSnapshot& target);

// Whether the result can be written where -o says (or goes to standard output).
TResult<void> CheckOutputPlace(const TArguments& args);

// True when the result can be written where -o says; otherwise the error is reported.
bool OutputPlaceOk(TContext& context);

// The file -o names, or "standard output", for messages.
std::string OutputName(const TArguments& args);

// Writes `names`, each ended by a line end or, with -0, a NUL byte.
TResult<void> WriteList(int fd, const std::vector<std::string>& names, bool null);

// Waits for the snapshot file that `loader` is loading, with the progress line. After an
// interrupting signal the loader is sent it again until it ends: the signal may have gone to
// another thread while the loader waits in a read of a pipe that nothing will write to.
TSnapshotLoadOutcome AwaitLoad(TContext& context, TBackgroundTask<TSnapshotLoadOutcome>& loader,
                               const std::atomic<std::size_t>& loadSteps);

// Keeps in `names` those that can stand as a line, or all of them with -0, and returns the rest.
std::vector<std::string> TakeUnlistable(TContext& context, std::vector<std::string>& names);

// Works out the digests of the files of `after` that the content rule needs, with the progress
// line: those `digester` holds already, queued from the walk, and those of entries from
// `compared` on. Stopped when a signal stopped it; left out when a file could not be read (it then
// counts as changed, and is reported).
TStepEnd DigestChanged(TContext& context, TDigester& digester, const TSnapshot& before,
                       TSnapshot& after, std::size_t compared);

// The rule `changes` compares by: the one asked for, or by content where the snapshot holds
// digests.
TChangeRule RuleOfChanges(const TArguments& args, const TSnapshot& before);

// The whole of `fd`, read so that an interrupting signal ends the wait.
TResult<std::string> ReadAll(int fd);

// The names of a list: each ended by a line end (or a NUL byte with -0); the last one need not be.
std::vector<std::string> SplitList(std::string_view text, bool null);

}  // namespace kestrune::cli
