#include "ChangeScan.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "Background.h"
#include "ContentDigests.h"
#include "Digest.h"
#include "Messages.h"
#include "SnapshotFile.h"

namespace kestrune::cli {

std::optional<int> ScanChanges(TContext& context, const std::string& file,
                               const std::string& fileName, const std::string& root,
                               TChangeScan& scan, TScanChangesHow how) {
    // The snapshot file is loaded on a thread of its own while the tree is walked: on a large tree
    // each takes seconds, and the walk leaves processor time that the load can use. What goes
    // wrong is reported as it would be one after the other: the file first.
    TSnapshot& before = scan.before;
    TSnapshot& after = scan.after;
    const bool fromInput = file == "-";
    std::atomic<std::size_t> loadSteps{0};
    std::atomic<bool> loadFailed{false};
    const auto loadBefore = [&] {
        const TProgressTick tick = [&](TTickReason reason) {
            if (reason == TTickReason::Step) loadSteps.fetch_add(1, std::memory_order_relaxed);
            return GoOn();
        };
        TSnapshotLoadOutcome outcome =
            fromInput ? LoadSnapshotStream(STDIN_FILENO, before, tick, how.keep)
                      : LoadSnapshotFile(file, before, tick, how.keep);
        if (outcome.fault) loadFailed = true;
        // The lookups that follow build the index first; here it is built beside the walk, or
        // beside the read-ahead of a list's files.
        if (!outcome.fault) before.BuildIndex([] { return GoOn(); });
        return outcome;
    };
    // Without a thread to spare, the file is loaded after the walk.
    TBackgroundTask<TSnapshotLoadOutcome> loader(loadBefore);

    const TResult<void> rootListable = CheckRoot(root);
    const TResult<void> outputPlace = CheckOutputPlace(context.args);
    std::optional<TScanOutcome> walk;
    // By content, the files the rule must read are queued as the walk records them, once the
    // snapshot file is loaded, so that they are read beside the rest of the walk.
    std::optional<TDigester> digester;
    std::size_t compared = 0;  // the entries of `after` looked at for the digester
    const auto queueToCompare = [&](std::size_t, std::size_t end) {
        if (!how.contents || !loader.OnThread() || !loader.WaitFor(std::chrono::seconds(0))) return;
        if (loadFailed || RuleOfChanges(context.args, before) != TChangeRule::Content ||
            !before.HasDigests())
            return;
        if (!digester) digester.emplace(root);
        QueueFilesToCompare(*digester, before, after, std::exchange(compared, end), end);
    };
    if (rootListable && outputPlace && how.walk) {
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
    const TChangeRule rule = scan.rule = RuleOfChanges(context.args, before);
    if (rule == TChangeRule::Content && !before.HasDigests() && how.contents) {
        context.Say(fileName,
                    Tr("holds no digests: take the snapshot with --digest for --by content"));
        return kFailed;
    }
    if (!how.walk) return std::nullopt;
    const TStepEnd walked = ReportWalk(context, root, *walk);
    if (walked == TStepEnd::Stopped) return StoppedStatus();
    scan.leftOut = walked == TStepEnd::LeftOut;
    if (rule == TChangeRule::Content && how.contents) {
        if (!digester) digester.emplace(root);
        const TStepEnd digested = DigestChanged(context, *digester, before, after, compared);
        if (digested == TStepEnd::Stopped) return StoppedStatus();
        scan.leftOut = scan.leftOut || digested == TStepEnd::LeftOut;
    }
    return std::nullopt;
}

}  // namespace kestrune::cli
