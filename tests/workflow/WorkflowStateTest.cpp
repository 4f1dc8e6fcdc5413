// The window's workflow without the window: the order its steps go in, what it puts off while
// work runs, what its snapshots hold after each step, and the kept copy written on its own thread
// while the next first scan fills the before snapshot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ScanFolder.h"
#include "SnapshotFile.h"
#include "SnapshotNames.h"
#include "TempTree.h"
#include "Workflow.h"

namespace {

using kestrune::TSnapshot;
using kestrune::TTickReason;
using kestrune::test::TTempTree;

// Brings `workflow` to where `events` lead from the start, each of them taken.
void Take(TWorkflow& workflow, const std::vector<TEvent>& events) {
    for (const TEvent event : events) ASSERT_TRUE(workflow.On(event)) << static_cast<int>(event);
}

const std::vector<TEvent> kToBefore = {TEvent::FirstScanStarted, TEvent::FirstScanEnded};
const std::vector<TEvent> kToAfter = {TEvent::FirstScanStarted, TEvent::FirstScanEnded,
                                      TEvent::SecondScanStarted};
const std::vector<TEvent> kToListed = {TEvent::FirstScanStarted, TEvent::FirstScanEnded,
                                       TEvent::SecondScanStarted, TEvent::ChangesFound};
const std::vector<TEvent> kToExport = {TEvent::FirstScanStarted, TEvent::FirstScanEnded,
                                       TEvent::SecondScanStarted, TEvent::ChangesFound,
                                       TEvent::ExportStarted};
const std::vector<TEvent> kToPack = {TEvent::FirstScanStarted, TEvent::FirstScanEnded,
                                     TEvent::SecondScanStarted, TEvent::ChangesFound,
                                     TEvent::PackStarted};

// The buttons "Сброс", "Сбор информации о файлах", "Сканирование патча", "Выгрузить патч" as the
// window shows them, '1' for enabled, with a line to export. «Сохранить патч одним файлом…» is
// enabled with "Выгрузить патч" wherever the list holds a line.
std::string Buttons(const TWorkflow& workflow) {
    const TEnabled enabled = workflow.Enabled(true, false);
    EXPECT_EQ(enabled.savePatch, enabled.extract);
    EXPECT_FALSE(workflow.Enabled(false, false).savePatch) << "with nothing to pack";
    std::string shown;
    for (const bool on : {enabled.reset, enabled.firstScan, enabled.secondScan, enabled.extract})
        shown += on ? '1' : '0';
    return shown;
}

// The user's ways through the steps, each event with the phase and buttons it leads to.
struct TStep {
    TEvent event;
    TPhase phase;
    const char* buttons;
};
struct TPath {
    const char* name;
    std::vector<TStep> steps;
};

TEST(WorkflowTableTest, TheStepsGoInOrder) {
    const std::vector<TPath> paths = {
        {"a typical run, exported twice, then reset",
         {{TEvent::FirstScanStarted, TPhase::TakingBefore, "0000"},
          {TEvent::FirstScanEnded, TPhase::BeforeTaken, "1010"},
          {TEvent::SecondScanStarted, TPhase::TakingAfter, "1000"},
          {TEvent::ChangesFound, TPhase::ChangesListed, "1001"},
          {TEvent::ExportStarted, TPhase::Exporting, "0000"},
          {TEvent::ExportEnded, TPhase::ChangesListed, "1001"},
          {TEvent::ExportStarted, TPhase::Exporting, "0000"},
          {TEvent::ExportEnded, TPhase::ChangesListed, "1001"},
          {TEvent::PackStarted, TPhase::Packing, "0000"},
          {TEvent::PackEnded, TPhase::ChangesListed, "1001"},
          {TEvent::ResetDone, TPhase::Ready, "0100"}}},
        {"nothing found, so the second scan can be taken again",
         {{TEvent::FirstScanStarted, TPhase::TakingBefore, "0000"},
          {TEvent::FirstScanEnded, TPhase::BeforeTaken, "1010"},
          {TEvent::SecondScanStarted, TPhase::TakingAfter, "1000"},
          {TEvent::NothingFound, TPhase::BeforeTaken, "1010"},
          {TEvent::SecondScanStarted, TPhase::TakingAfter, "1000"},
          {TEvent::ChangesFound, TPhase::ChangesListed, "1001"}}},
        {"a loaded snapshot stands for the first scan",
         {{TEvent::BeforeLoaded, TPhase::BeforeTaken, "1010"},
          {TEvent::ResetDone, TPhase::Ready, "0100"}}},
        {"each failure goes back to where its work began",
         {{TEvent::FirstScanStarted, TPhase::TakingBefore, "0000"},
          {TEvent::Failed, TPhase::Ready, "0100"},
          {TEvent::FirstScanStarted, TPhase::TakingBefore, "0000"},
          {TEvent::FirstScanEnded, TPhase::BeforeTaken, "1010"},
          {TEvent::SecondScanStarted, TPhase::TakingAfter, "1000"},
          {TEvent::Failed, TPhase::BeforeTaken, "1010"},
          {TEvent::SecondScanStarted, TPhase::TakingAfter, "1000"},
          {TEvent::ChangesFound, TPhase::ChangesListed, "1001"},
          {TEvent::ExportStarted, TPhase::Exporting, "0000"},
          {TEvent::Failed, TPhase::ChangesListed, "1001"},
          {TEvent::PackStarted, TPhase::Packing, "0000"},
          {TEvent::Failed, TPhase::ChangesListed, "1001"}}},
    };
    for (const TPath& path : paths) {
        SCOPED_TRACE(path.name);
        TWorkflow workflow;
        EXPECT_EQ(Buttons(workflow), "0100");
        for (const TStep& step : path.steps) {
            EXPECT_TRUE(workflow.On(step.event)) << static_cast<int>(step.event);
            EXPECT_EQ(workflow.Phase(), step.phase);
            EXPECT_EQ(Buttons(workflow), step.buttons);
            EXPECT_EQ(workflow.Deferred(), TDeferred::None);
        }
    }
}

// A step out of order is refused and changes nothing, whatever the window's buttons would let
// through.
TEST(WorkflowTableTest, StepsOutOfOrderAreRefusedAndChangeNothing) {
    const std::vector<std::pair<std::vector<TEvent>, TEvent>> refused = {
        {{}, TEvent::SecondScanStarted},        // no before snapshot yet
        {{}, TEvent::ExportStarted},            // nothing listed
        {{}, TEvent::Failed},                   // nothing runs
        {{}, TEvent::ResetAsked},               // a reset is carried out at once when idle
        {kToBefore, TEvent::FirstScanStarted},  // the before snapshot stays until a reset
        {kToBefore, TEvent::BeforeLoaded},      // only in Ready
        {kToBefore, TEvent::Failed},            // a scan that has ended is whole
        {kToBefore, TEvent::CloseAsked},        // an idle window just closes
        {{TEvent::FirstScanStarted}, TEvent::ResetAsked},  // "Сброс" is disabled then
        {{TEvent::FirstScanStarted}, TEvent::ResetDone},   // never under a running walk
        {kToAfter, TEvent::ResetDone},
        {kToAfter, TEvent::BeforeLoaded},
        {kToListed, TEvent::SecondScanStarted},  // only a reset starts over
        {kToListed, TEvent::Failed},
        {kToExport, TEvent::ResetAsked},  // every button waits for the export
        {kToExport, TEvent::ExportStarted},
        {kToExport, TEvent::PackStarted},  // one at a time
        {kToPack, TEvent::ExportStarted},
        {kToPack, TEvent::ResetAsked},
        {kToPack, TEvent::ExportEnded},    // a pack ends as a pack
        {kToBefore, TEvent::PackStarted},  // nothing listed
    };
    for (const auto& [path, event] : refused) {
        TWorkflow workflow;
        Take(workflow, path);
        const TPhase phase = workflow.Phase();
        EXPECT_FALSE(workflow.On(event))
            << "event " << static_cast<int>(event) << " in phase " << static_cast<int>(phase);
        EXPECT_EQ(workflow.Phase(), phase);
        EXPECT_EQ(workflow.Deferred(), TDeferred::None);
    }
}

// From the start every phase can be reached, every running phase can settle without help, and no
// phase refuses a termination.
TEST(WorkflowTableTest, EveryPhaseIsReachedEveryRunSettlesAndATerminationIsNeverRefused) {
    const auto reachable = [](TPhase from, bool byWorkAlone) {
        std::set<TPhase> seen = {from};
        std::deque<TPhase> next = {from};
        while (!next.empty()) {
            const TPhase phase = next.front();
            next.pop_front();
            for (const TTransition& row : kTransitions) {
                if (row.from != phase || (byWorkAlone && !TWorkflow::IsRunning(phase))) continue;
                if (seen.insert(row.to).second) next.push_back(row.to);
            }
        }
        return seen;
    };
    const std::vector<TPhase> all = {
        TPhase::Ready,         TPhase::TakingBefore, TPhase::BeforeTaken, TPhase::TakingAfter,
        TPhase::ChangesListed, TPhase::Exporting,    TPhase::Packing};
    EXPECT_EQ(reachable(TPhase::Ready, false).size(), all.size());
    for (const TPhase phase : all) {
        bool terminates = false;
        for (const TTransition& row : kTransitions)
            terminates = terminates || (row.from == phase &&
                                        row.event == TEvent::TerminationAsked && row.to == phase);
        EXPECT_TRUE(terminates) << static_cast<int>(phase);
        if (!TWorkflow::IsRunning(phase)) continue;
        bool settles = false;
        for (const TPhase to : reachable(phase, true))
            settles = settles || !TWorkflow::IsRunning(to);
        EXPECT_TRUE(settles) << static_cast<int>(phase);
    }
}

// What is asked for while work runs waits for the work to end and is then handed over once; the
// work stops at its next tick where what waits needs it to.
struct TPutOff {
    std::vector<TEvent> toWork;
    std::vector<TEvent> asked;
    TEvent workEnds;
    TDeferred deferred;
    bool mustStop;
    bool resetShown;  // "Сброс" while the work goes on
};

TEST(WorkflowDeferredTest, WhatIsAskedDuringWorkIsCarriedOutWhenItEnds) {
    using enum TEvent;
    using enum TDeferred;
    const std::vector<TEvent> kFirstScan = {FirstScanStarted};
    const std::vector<TPutOff> cases = {
        // A reset during the second scan stops it; asked twice, it is one reset.
        {kToAfter, {ResetAsked}, NothingFound, Reset, true, false},
        {kToAfter, {ResetAsked, ResetAsked}, NothingFound, Reset, true, false},
        // A close stops an export, but waits for a scan.
        {kToExport, {CloseAsked}, ExportEnded, Close, true, false},
        {kFirstScan, {CloseAsked}, FirstScanEnded, Close, false, false},
        {kToAfter, {CloseAsked}, ChangesFound, Close, false, true},
        // A reset and a close, either first, stop the scan and close.
        {kToAfter, {CloseAsked, ResetAsked}, NothingFound, CloseNow, true, false},
        {kToAfter, {ResetAsked, CloseAsked}, NothingFound, CloseNow, true, false},
        // A termination stops any work, whatever waited before it.
        {kFirstScan, {TerminationAsked}, FirstScanEnded, CloseNow, true, false},
        {kToAfter, {ResetAsked, TerminationAsked}, NothingFound, CloseNow, true, false},
        // Work that fails carries out what waits as well.
        {kToExport, {CloseAsked}, Failed, Close, true, false},
        // A pack is stopped by a close as an export is.
        {kToPack, {CloseAsked}, PackEnded, Close, true, false},
        {kToPack, {TerminationAsked}, Failed, CloseNow, true, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TPutOff& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        TWorkflow workflow;
        Take(workflow, c.toWork);
        const TPhase running = workflow.Phase();
        Take(workflow, c.asked);
        EXPECT_EQ(workflow.Phase(), running) << "asking changes no phase";
        EXPECT_EQ(workflow.Deferred(), c.deferred);
        EXPECT_EQ(workflow.MustStop(), c.mustStop);
        EXPECT_EQ(workflow.Enabled(true, false).reset, c.resetShown);
        EXPECT_EQ(workflow.TakeDeferred(), None) << "kept while the work runs";
        EXPECT_EQ(workflow.Deferred(), c.deferred);
        Take(workflow, {c.workEnds});
        EXPECT_EQ(workflow.TakeDeferred(), c.deferred);
        EXPECT_EQ(workflow.TakeDeferred(), None) << "handed over once";
        EXPECT_FALSE(workflow.MustStop());
    }
}

TSnapshot Listing(const std::vector<std::string>& names, const std::string& tree = {}) {
    TSnapshot snapshot = TSnapshot::WithDetails();
    for (const std::string& name : names) snapshot.Append(name, 1);
    snapshot.SetTree(tree);
    return snapshot;
}

// What the handlers rely on of the two snapshots and the folder: a reset empties both snapshots
// and leaves the folder; a second scan that lists no file empties the after snapshot alone; a
// first scan that fails keeps no half snapshot; a loaded snapshot names its folder where it can.
TEST(WorkflowStateTest, EachStepLeavesTheSnapshotsAndTheFolderAsTheHandlersRelyOn) {
    TWorkflow workflow;
    ASSERT_TRUE(workflow.StartFirstScan("/data/app"));
    EXPECT_EQ(workflow.BaseFolder, "/data/app");
    EXPECT_EQ(workflow.BeforeList.Tree(), kestrune::SnapshotTreeOf("/data/app"));
    workflow.BeforeList.AppendFrom(Listing({"a", "b"}));
    ASSERT_TRUE(workflow.FailFirstScan());
    EXPECT_EQ(workflow.Phase(), TPhase::Ready);
    EXPECT_EQ(workflow.BeforeList.Count(), 0u) << "no half snapshot";

    ASSERT_TRUE(workflow.StartFirstScan("/data/app"));
    workflow.BeforeList.AppendFrom(Listing({"a", "b"}));
    ASSERT_TRUE(workflow.EndFirstScan(false));
    EXPECT_FALSE(workflow.FailFirstScan()) << "a scan that has ended is whole";
    EXPECT_EQ(workflow.BeforeList.Count(), 2u);

    // The second scan may name another folder: the export copies from the second.
    ASSERT_TRUE(workflow.StartSecondScan("/data/patched"));
    EXPECT_EQ(workflow.BaseFolder, "/data/patched");
    workflow.AfterList.AppendFrom(Listing({"a", "b"}));
    ASSERT_TRUE(workflow.EndSecondScan(false));
    EXPECT_EQ(workflow.Phase(), TPhase::BeforeTaken);
    EXPECT_EQ(workflow.AfterList.Count(), 0u) << "emptied by a second scan that lists no file";
    EXPECT_EQ(workflow.BeforeList.Count(), 2u);

    ASSERT_TRUE(workflow.StartSecondScan("/data/patched"));
    workflow.AfterList.AppendFrom(Listing({"a", "b", "c"}));
    ASSERT_TRUE(workflow.FailSecondScan());
    EXPECT_EQ(workflow.AfterList.Count(), 0u);
    ASSERT_TRUE(workflow.StartSecondScan("/data/patched"));
    workflow.AfterList.AppendFrom(Listing({"a", "b", "c"}));
    ASSERT_TRUE(workflow.EndSecondScan(true));
    EXPECT_EQ(workflow.AfterList.Count(), 3u);
    EXPECT_FALSE(workflow.LoadBefore(Listing({"x"}))) << "only in Ready";
    EXPECT_EQ(workflow.BeforeList.Count(), 2u);

    ASSERT_TRUE(workflow.Reset());
    EXPECT_EQ(workflow.Phase(), TPhase::Ready);
    EXPECT_EQ(workflow.BeforeList.Count(), 0u);
    EXPECT_EQ(workflow.AfterList.Count(), 0u);
    EXPECT_EQ(workflow.BaseFolder, "/data/patched") << "a reset leaves it";

    // A file that names no tree (one bsdtar wrote) leaves the folder; one that names it sets it.
    ASSERT_TRUE(workflow.LoadBefore(Listing({"x"})));
    EXPECT_EQ(workflow.BaseFolder, "/data/patched");
    EXPECT_EQ(workflow.BeforeList.Count(), 1u);
    ASSERT_TRUE(workflow.Reset());
    ASSERT_TRUE(workflow.LoadBefore(Listing({"x", "y"}, "/srv/tree")));
    EXPECT_EQ(workflow.BaseFolder, "/srv/tree");
    EXPECT_EQ(workflow.Phase(), TPhase::BeforeTaken);

    // A new window starts from empty snapshots, in Ready, with nothing put off.
    ASSERT_TRUE(workflow.StartSecondScan("/srv/tree"));
    ASSERT_TRUE(workflow.On(TEvent::TerminationAsked));
    workflow.Create();
    EXPECT_EQ(workflow.Phase(), TPhase::Ready);
    EXPECT_EQ(workflow.Deferred(), TDeferred::None);
    EXPECT_EQ(workflow.BeforeList.Count(), 0u);
    EXPECT_TRUE(workflow.BeforeList.KeepsDetails());
}

// The kept copy of a first scan is written on its own thread; a reset and the next first scan,
// which fill the same before snapshot anew, wait for it (ThreadSanitizer sees any overlap). The
// copy then holds the first scan's files, not the second's.
TEST(WorkflowKeptCopyTest, TheNextFirstScanWaitsForTheKeptCopyOfTheLast) {
    const TTempTree stateHome;
    ::setenv("XDG_STATE_HOME", stateHome.Root().c_str(), 1);
    const TTempTree first(kestrune::test::ManyFiles(3000));
    const TTempTree second({{"only.txt"}});
    const auto noTick = [](TTickReason) { return true; };
    {
        TWorkflow workflow;
        ASSERT_TRUE(workflow.StartFirstScan(first.Root()));
        kestrune::ScanFolder(first.Root(), "*.*", workflow.BeforeList, noTick);
        ASSERT_TRUE(workflow.EndFirstScan(true));
        ASSERT_TRUE(workflow.Reset());
        ASSERT_TRUE(workflow.StartFirstScan(second.Root()));
        kestrune::ScanFolder(second.Root(), "*.*", workflow.BeforeList, noTick);
        // Not complete (stopped, say): the copy of the last complete scan stays.
        ASSERT_TRUE(workflow.EndFirstScan(false));
    }
    TSnapshot kept;
    const std::string path = KeptCopyPath();
    ::unsetenv("XDG_STATE_HOME");
    ASSERT_FALSE(kestrune::LoadSnapshotFile(path, kept, noTick).fault) << path;
    EXPECT_EQ(kept.Tree(), kestrune::SnapshotTreeOf(first.Root()));
    std::size_t files = 0;
    for (std::size_t i = 0; i < kept.Count(); ++i) files += kept.IsFolder(i) ? 0u : 1u;
    EXPECT_EQ(files, 3000u);
}

}  // namespace
