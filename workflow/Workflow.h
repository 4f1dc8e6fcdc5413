#pragma once

#include <string>

#include "KeptCopy.h"
#include "Snapshot.h"

// The window's workflow without the window: the two snapshots and the folder they were taken
// from, the phase the steps have reached, the action put off while work runs, and the kept copy of
// the last first scan. The window renders it (which buttons are enabled) and forwards its events;
// all of it runs on the window's thread but the writing of the kept copy, which only reads
// BeforeList: whatever here changes BeforeList waits for that write first.

// The workflow's phases: the states its buttons show, and the export and the pack that run from
// the last of them. Only TakingBefore, TakingAfter, Exporting and Packing run work that processes
// events.
enum class TPhase {
    Ready,          // nothing recorded: only the first scan can be taken
    TakingBefore,   // the first scan runs, every button disabled
    BeforeTaken,    // the before snapshot is there: the second scan can be taken
    TakingAfter,    // the second scan runs; only "Сброс" stays enabled
    ChangesListed,  // the list holds files: they can be exported, again and again
    Exporting,      // an export runs, every button disabled
    Packing,        // the listed files are packed into one archive, every button disabled
};

// What waits for the running work to let go: a reset pressed during the second scan, a close
// that waits for a scan to end (an export or a pack it stops at once), or a close that stops any
// work first (a termination signal, or a close after a reset was asked for).
enum class TDeferred { None, Reset, Close, CloseNow };

// What moves the workflow from one phase to another.
enum class TEvent {
    FirstScanStarted,
    FirstScanEnded,
    SecondScanStarted,
    ChangesFound,
    NothingFound,  // also a second scan that stopped or failed: back to the before snapshot
    ExportStarted,
    ExportEnded,
    PackStarted,
    PackEnded,
    BeforeLoaded,
    Failed,  // an exception ended the running work
    ResetAsked,
    ResetDone,
    CloseAsked,
    TerminationAsked,
};

// One row of the table: `event` in phase `from` leads to phase `to`.
struct TTransition {
    TPhase from;
    TEvent event;
    TPhase to;
};

// Every move the workflow takes, and no other: an event a phase has no row for is refused. The
// three that only ask for something put off (ResetAsked, CloseAsked, TerminationAsked) keep the
// phase; what they put off follows the deferred action's own rule (TWorkflow::On).
inline constexpr TTransition kTransitions[] = {
    {TPhase::Ready, TEvent::FirstScanStarted, TPhase::TakingBefore},
    {TPhase::Ready, TEvent::BeforeLoaded, TPhase::BeforeTaken},
    {TPhase::Ready, TEvent::ResetDone, TPhase::Ready},
    {TPhase::Ready, TEvent::TerminationAsked, TPhase::Ready},
    {TPhase::TakingBefore, TEvent::FirstScanEnded, TPhase::BeforeTaken},
    // A first scan that fails keeps no half snapshot.
    {TPhase::TakingBefore, TEvent::Failed, TPhase::Ready},
    {TPhase::TakingBefore, TEvent::CloseAsked, TPhase::TakingBefore},
    {TPhase::TakingBefore, TEvent::TerminationAsked, TPhase::TakingBefore},
    {TPhase::BeforeTaken, TEvent::SecondScanStarted, TPhase::TakingAfter},
    {TPhase::BeforeTaken, TEvent::ResetDone, TPhase::Ready},
    {TPhase::BeforeTaken, TEvent::TerminationAsked, TPhase::BeforeTaken},
    {TPhase::TakingAfter, TEvent::ChangesFound, TPhase::ChangesListed},
    {TPhase::TakingAfter, TEvent::NothingFound, TPhase::BeforeTaken},
    {TPhase::TakingAfter, TEvent::Failed, TPhase::BeforeTaken},
    // Only the second scan leaves "Сброс" enabled while it runs. Its walk and comparison still
    // read both snapshots, so the reset waits: the scan stops at its next tick.
    {TPhase::TakingAfter, TEvent::ResetAsked, TPhase::TakingAfter},
    {TPhase::TakingAfter, TEvent::CloseAsked, TPhase::TakingAfter},
    {TPhase::TakingAfter, TEvent::TerminationAsked, TPhase::TakingAfter},
    {TPhase::ChangesListed, TEvent::ExportStarted, TPhase::Exporting},
    {TPhase::ChangesListed, TEvent::ResetDone, TPhase::Ready},
    {TPhase::ChangesListed, TEvent::TerminationAsked, TPhase::ChangesListed},
    {TPhase::Exporting, TEvent::ExportEnded, TPhase::ChangesListed},
    {TPhase::Exporting, TEvent::Failed, TPhase::ChangesListed},
    {TPhase::Exporting, TEvent::CloseAsked, TPhase::Exporting},
    {TPhase::Exporting, TEvent::TerminationAsked, TPhase::Exporting},
    // The pack reads the list and the before snapshot as the export does, and ends the same way.
    {TPhase::ChangesListed, TEvent::PackStarted, TPhase::Packing},
    {TPhase::Packing, TEvent::PackEnded, TPhase::ChangesListed},
    {TPhase::Packing, TEvent::Failed, TPhase::ChangesListed},
    {TPhase::Packing, TEvent::CloseAsked, TPhase::Packing},
    {TPhase::Packing, TEvent::TerminationAsked, TPhase::Packing},
};

// Which of the window's controls the phase and the deferred action leave enabled.
struct TEnabled {
    bool reset = false;         // "Сброс"
    bool firstScan = false;     // "Сбор информации о файлах"
    bool secondScan = false;    // "Сканирование патча"
    bool extract = false;       // "Выгрузить патч", which also needs a line to export
    bool savePatch = false;     // the patch in one file, as "Выгрузить патч"
    bool selectFolder = false;  // "...", usable but during an export or a pack
    bool save = false;          // the before snapshot saved as a snapshot file
    bool load = false;          // a snapshot file loaded as the before snapshot
    bool chooseRule = false;    // the rule of comparison, kept as it is while work runs
    bool removed = false;       // the removed files, once a second scan has found some
};

class TWorkflow {
  public:
    TWorkflow() = default;
    TWorkflow(const TWorkflow&) = delete;
    TWorkflow& operator=(const TWorkflow&) = delete;

    // The before snapshot, filled by the first scan or loaded from a snapshot file; emptied only
    // by a reset. It keeps what a snapshot file records of each entry (TSnapshot::WithDetails) and
    // its tree, so that it can be saved as the file the command line writes, and its digests where
    // the content rule took them or the file held them.
    kestrune::TSnapshot BeforeList = kestrune::TSnapshot::WithDetails();
    // The after snapshot, filled by the second scan with details, so that new empty folders are
    // listed and the time and content rules have what they read; emptied by a reset and by a
    // second scan that lists no file.
    kestrune::TSnapshot AfterList = kestrune::TSnapshot::WithDetails();
    // The folder of the most recent scan, as typed or picked; the export copies from it. A reset
    // leaves it as it is.
    std::string BaseFolder;

    TPhase Phase() const { return phase_; }
    TDeferred Deferred() const { return deferred_; }

    // Moves the phase by the table (kTransitions) and the deferred action by its rule: a reset
    // asked for while a close waits for the scan makes the close stop it; a close asked for while
    // a reset waits no longer waits for the scan, which the reset stops; a termination stops any
    // work. False, with nothing changed, for an event the phase has no row for.
    bool On(TEvent event);

    // The start: both snapshots empty, the phase Ready, nothing put off, BaseFolder as it was.
    // Waits for the kept copy's write.
    void Create();
    // The reset (ResetDone): both snapshots emptied once the kept copy's write has ended;
    // BaseFolder stays. False, with nothing changed, where the phase has no reset.
    bool Reset();

    // The first scan of `folder` starts (FirstScanStarted): BaseFolder becomes `folder`, and
    // BeforeList is to hold its tree's entries.
    bool StartFirstScan(const std::string& folder);
    // The first scan ends (FirstScanEnded); a `complete` one (its walk and its waits ran to their
    // end) is kept as the kept copy, written on a thread of its own.
    bool EndFirstScan(bool complete);
    // The first scan failed part-way (Failed): BeforeList is emptied, so that no half snapshot is
    // kept, and the workflow is Ready again.
    bool FailFirstScan();

    // The second scan of `folder` starts (SecondScanStarted): BaseFolder becomes `folder`.
    bool StartSecondScan(const std::string& folder);
    // The second scan compared its snapshots to the end: ChangesFound where it listed a file, else
    // NothingFound, and AfterList emptied.
    bool EndSecondScan(bool listedAny);
    // The second scan failed part-way (Failed): AfterList is emptied.
    bool FailSecondScan();

    // `loaded` becomes the before snapshot (BeforeLoaded), AfterList is emptied, and BaseFolder
    // becomes the tree the file names, if it names one.
    bool LoadBefore(kestrune::TSnapshot&& loaded);

    // Whether the phase runs work that processes events.
    bool IsRunning() const { return IsRunning(phase_); }
    static bool IsRunning(TPhase phase) {
        return phase == TPhase::TakingBefore || phase == TPhase::TakingAfter ||
               phase == TPhase::Exporting || phase == TPhase::Packing;
    }
    // Whether the phase runs work that a close stops: an export or a pack, never a scan.
    static bool StopsOnClose(TPhase phase) {
        return phase == TPhase::Exporting || phase == TPhase::Packing;
    }
    // True once the running work must stop at its next tick: a scan is never cut short by a
    // close alone, an export or a pack is.
    bool MustStop() const;
    bool ClosePending() const {
        return deferred_ == TDeferred::Close || deferred_ == TDeferred::CloseNow;
    }
    // The action put off, handed over once and cleared, for the caller to carry out; None while
    // work runs, which keeps it until the work has let go.
    TDeferred TakeDeferred();

    // The controls the phase and the deferred action leave enabled; `hasLines` is whether the
    // result list holds anything to export, `hasRemoved` whether the last second scan found
    // removed files.
    TEnabled Enabled(bool hasLines, bool hasRemoved) const;

    // Returns once the kept copy's write has ended.
    void WaitForKeptCopy() { keptCopy_.Wait(); }

  private:
    TPhase phase_ = TPhase::Ready;
    TDeferred deferred_ = TDeferred::None;
    TKeptCopy keptCopy_;  // reads BeforeList until it is waited for
};
