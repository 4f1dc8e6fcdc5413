/*
 * Runs the program as a command: WantsCommandLine decides from argv whether to act as a command at
 * all, and RunCommandLine parses the arguments, answers help and version at once, installs the
 * interrupt handlers and hands a shared TContext to the command. The snapshot, changes and export
 * commands here check their inputs before any long step, report through the context, and end with
 * kDone, kLeftOut when something was left out and already reported, kFailed, or a signal's status.
 * Snapshot and changes write through a TOutputFile that is opened, written and only then
 * committed.
 */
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

#include "ApplyCommand.h"
#include "Arguments.h"
#include "Background.h"
#include "ChangeRule.h"
#include "ChangeScan.h"
#include "CommandContext.h"
#include "Compare.h"
#include "ContentDigests.h"
#include "Digest.h"
#include "Export.h"
#include "Fd.h"
#include "Interrupt.h"
#include "Messages.h"
#include "OutputFile.h"
#include "PackCommand.h"
#include "ProgressLine.h"
#include "RacyWrite.h"
#include "Result.h"
#include "ScanFolder.h"
#include "Snapshot.h"
#include "SnapshotFile.h"
#include "WriteAll.h"

#ifndef KESTRUNE_VERSION
// What --version prints when the build supplies no version.
#define KESTRUNE_VERSION "unknown"
#endif

namespace kestrune::cli {

namespace {

int Snapshot(TContext& context) {
    const std::string& root = context.args.operands[0];
    // Both checks come before the walk, so a bad root or a bad -o place fails before any time goes
    // into walking; with no signal, StoppedStatus gives kFailed.
    if (!RootReadable(context, root) || !OutputPlaceOk(context)) return StoppedStatus();
    TSnapshot snapshot = TSnapshot::WithDetails();
    snapshot.SetTree(SnapshotTreeOf(root));
    // The files are read for their digests beside the walk, as it records them.
    std::optional<TDigester> digester;
    // Without --digest there is no digester, and the walk's callback queues nothing.
    if (context.args.digest) digester.emplace(root);
    const TStepEnd walked = Walk(context, root, snapshot, [&](std::size_t begin, std::size_t end) {
        if (digester) QueueFilesToDigest(*digester, snapshot, begin, end);
    });
    if (walked == TStepEnd::Stopped) return StoppedStatus();
    bool leftOut = walked == TStepEnd::LeftOut;
    if (digester) {
        const std::optional<std::vector<TUndigested>> undigested =
            AwaitDigests(context, *digester, snapshot);
        // Nothing back means a signal stopped the hashing.
        if (!undigested) return StoppedStatus();
        for (const TUndigested& file : *undigested) {
            context.Say(Shown(snapshot.Name(file.index)),
                        Fill(Tr("cannot read it for its digest (%1); it will count as changed"),
                             {ErrorText(file.error)}));
            // An unreadable file does not stop the snapshot; it makes the command end with
            // kLeftOut.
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
            // The writer ticks once per kTickInterval entries, so `written` is an estimate, capped
            // at the count for the progress line: were kTickInterval 1000, 2500 entries would show
            // 1000, 2000, then 2500 instead of 3000.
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
    // The wait gives false when its tick does, which is the case once a signal has come.
    const bool waited = WaitOutRacyWrites(snapshot, [&](std::chrono::nanoseconds remaining) {
        context.progress.Remaining(remaining);
        return GoOn();
    });
    if (!waited || Interrupted()) return StoppedStatus();
    // Commit follows the wait, so no snapshot file is committed before that wait is over.
    if (const TResult<void> committed = output.Commit(); !committed) {
        context.Say(OutputName(context.args), ErrorText(committed.error().error));
        return kFailed;
    }
    context.progress.Clear();
    // The snapshot is written, yet files left out of the walk or unread for their digests give
    // exit status 1.
    return leftOut ? kLeftOut : kDone;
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
            // A signal during this probe load ends with its status before any message.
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
        // The folder taken from the snapshot is told, and the command goes on with it.
        context.Say(file, Fill(Tr("comparing with the folder it was taken of, %1"), {Shown(root)}));
    }
    TChangeScan scan;
    // --removed needs no digests, so `contents` is off then, and a content rule is not refused for
    // a snapshot without them.
    if (const std::optional<int> stopped =
            ScanChanges(context, file, fileName, root, scan,
                        {.walk = true, .contents = !context.args.removed, .keep = {}}))
        return *stopped;
    const TSnapshot& before = scan.before;
    const TSnapshot& after = scan.after;
    const TChangeRule rule = scan.rule;
    const bool leftOut = scan.leftOut;
    context.progress.Begin(Tr("comparing"));
    std::size_t examined = 0;
    // With --removed both snapshots are gone through, so the total is their sum: 300 entries after
    // and 200 before give 500.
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
    // Names that cannot stand as a line are held back from the list and reported only after it has
    // been written and committed.
    const std::vector<std::string> unlistable = TakeUnlistable(context, names);
    if (Interrupted()) return Interrupted();

    TOutputFile output;
    TResult<void> written = output.Open(context.args.output);
    // Each step runs only while the one before succeeded, so `written` holds the first error; a
    // signal between writing and committing stops before Commit.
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
    // Exit status 1 when the scan left something out or a name was held back, even though the list
    // was written.
    return leftOut || !unlistable.empty() ? kLeftOut : kDone;
}

int Export(TContext& context) {
    const std::string& source = context.args.operands[0];
    const std::string& dest = context.args.operands[1];
    // With only two operands, or "-" as the third, the list is read from standard input.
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
        // A signal outranks the read's own error, which after a signal is EINTR.
        if (Interrupted()) return Interrupted();
        if (!text) {
            context.Say(listName, ErrorText(text.error().error));
            return kFailed;
        }
        lines = SplitList(*text, context.args.null);
    }
    struct stat st;
    // One value covers every case: stat's errno when the source cannot be looked at, ENOTDIR when
    // it exists but is not a folder, and 0 for a folder.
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
        // `line` indexes `lines`, the vector handed to ExportPatch, so the echoed text is the
        // list's own line with the list's own end.
        options.placed = [&, end](std::size_t line) {
            context.progress.Clear();
            std::string text = lines[line];
            text.push_back(end);
            // Only the first failed write is kept; the export goes on, and the error is reported
            // at the end with kFailed.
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
    // fwrite buffers, so a write error may show only at the flush, which is checked the same way.
    if (context.args.verbose && std::fflush(stdout) != 0 && outputError == 0)
        outputError = errno != 0 ? errno : EIO;
    // A stop or a signal outranks any error the export returned.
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
    // Failures of single lines are reported after the copy and give exit status 1, unless a write
    // to standard output failed, which gives 2.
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
    // No operand means no command line; more than one argument, an option or a command word always
    // means one, while a single other operand counts only when it is neither an existing folder
    // nor a snapshot file.
    if (argc < 2) return false;
    const std::string first = argv[1];
    if (argc > 2 || first.starts_with('-') || first == "snapshot" || first == "changes" ||
        first == "export" || first == "pack" || first == "apply" || first == "verify")
        return true;
    struct stat st;
    const bool folder = stat(first.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return !folder && !IsSnapshotFile(first);
}

int RunCommandLine(int argc, char** argv) {
    StartTranslations();
    SetProgramName(argc > 0 ? argv[0] : nullptr);
    // argv[0] is left out: it went to SetProgramName.
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = ParseArguments(args);
    // A usage error goes to standard error as one message, with the usage lines only when the
    // command itself was not understood, and exits with kFailed.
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
            // A failed flush of standard output, such as into a closed pipe, turns help into a
            // failure.
            return std::fflush(stdout) == 0 ? kDone : kFailed;
        case TCommand::Version:
            std::printf("%s %s\n", ProgramName().c_str(), KESTRUNE_VERSION);
            return std::fflush(stdout) == 0 ? kDone : kFailed;
        default:
            break;
    }
    // Only the commands that do work get the interrupt handlers and a context with its progress
    // line.
    InstallInterruptHandlers();
    TContext context(arguments);
    switch (arguments.command) {
        case TCommand::Snapshot:
            return Snapshot(context);
        case TCommand::Changes:
            return Changes(context);
        case TCommand::Export:
            return Export(context);
        case TCommand::Pack:
            return Pack(context);
        case TCommand::Apply:
            return Apply(context);
        case TCommand::Verify:
            return Verify(context);
        // Help and Version were answered above and cannot reach this switch.
        default:
            return kFailed;
    }
}

}  // namespace kestrune::cli
