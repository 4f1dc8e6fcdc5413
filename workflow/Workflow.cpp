#include "Workflow.h"

#include <utility>

#include "SnapshotFile.h"

namespace {

// The table is checked where it is built: one row at most for each phase and event.
constexpr bool HasOneRowEach() {
    for (std::size_t i = 0; i < std::size(kTransitions); ++i)
        for (std::size_t j = i + 1; j < std::size(kTransitions); ++j)
            if (kTransitions[i].from == kTransitions[j].from &&
                kTransitions[i].event == kTransitions[j].event)
                return false;
    return true;
}
static_assert(HasOneRowEach(), "two rows of kTransitions for one phase and event");

const TTransition* RowFor(TPhase phase, TEvent event) {
    for (const TTransition& row : kTransitions)
        if (row.from == phase && row.event == event) return &row;
    return nullptr;
}

TDeferred DeferredAfter(TDeferred deferred, TEvent event) {
    switch (event) {
        case TEvent::ResetAsked:
            if (deferred == TDeferred::None) return TDeferred::Reset;
            if (deferred == TDeferred::Close) return TDeferred::CloseNow;
            return deferred;
        case TEvent::CloseAsked:
            if (deferred == TDeferred::None) return TDeferred::Close;
            if (deferred == TDeferred::Reset) return TDeferred::CloseNow;
            return deferred;
        case TEvent::TerminationAsked:
            return TDeferred::CloseNow;
        default:
            return deferred;
    }
}

}  // namespace

bool TWorkflow::On(TEvent event) {
    const TTransition* row = RowFor(phase_, event);
    if (row == nullptr) return false;
    phase_ = row->to;
    deferred_ = DeferredAfter(deferred_, event);
    return true;
}

void TWorkflow::Create() {
    keptCopy_.Wait();
    BeforeList = kestrune::TSnapshot::WithDetails();
    AfterList = kestrune::TSnapshot::WithDetails();
    phase_ = TPhase::Ready;
    deferred_ = TDeferred::None;
}

bool TWorkflow::Reset() {
    if (!On(TEvent::ResetDone)) return false;
    keptCopy_.Wait();
    BeforeList.Clear();
    AfterList.Clear();
    return true;
}

bool TWorkflow::StartFirstScan(const std::string& folder) {
    // What can fail is done before anything changes.
    std::string tree = kestrune::SnapshotTreeOf(folder);
    std::string base = folder;
    // Ready is reached only once the kept copy's write has been waited for; the wait here keeps
    // it so should that ever change.
    keptCopy_.Wait();
    if (!On(TEvent::FirstScanStarted)) return false;
    BaseFolder = std::move(base);
    BeforeList.SetTree(std::move(tree));
    return true;
}

bool TWorkflow::EndFirstScan(bool complete) {
    if (!On(TEvent::FirstScanEnded)) return false;
    // Only a scan that ran to its end is worth keeping.
    if (complete) keptCopy_.Start(BeforeList);
    return true;
}

bool TWorkflow::FailFirstScan() {
    // A scan that has ended is whole, whatever fails after it.
    if (!On(TEvent::Failed)) return false;
    keptCopy_.Wait();
    BeforeList.Clear();
    return true;
}

bool TWorkflow::StartSecondScan(const std::string& folder) {
    std::string base = folder;
    if (!On(TEvent::SecondScanStarted)) return false;
    BaseFolder = std::move(base);
    return true;
}

bool TWorkflow::EndSecondScan(bool listedAny) {
    if (!On(listedAny ? TEvent::ChangesFound : TEvent::NothingFound)) return false;
    if (!listedAny) AfterList.Clear();
    return true;
}

bool TWorkflow::FailSecondScan() {
    if (!On(TEvent::Failed)) return false;
    AfterList.Clear();
    return true;
}

bool TWorkflow::LoadBefore(kestrune::TSnapshot&& loaded) {
    if (RowFor(phase_, TEvent::BeforeLoaded) == nullptr) return false;
    keptCopy_.Wait();
    BeforeList = std::move(loaded);
    AfterList.Clear();
    // A file that names no tree (one bsdtar wrote) leaves BaseFolder as it was.
    if (!BeforeList.Tree().empty()) BaseFolder = BeforeList.Tree();
    return On(TEvent::BeforeLoaded);
}

bool TWorkflow::MustStop() const {
    switch (deferred_) {
        case TDeferred::None:
            return false;
        case TDeferred::Close:
            return StopsOnClose(phase_);  // a scan is never cut short by closing
        case TDeferred::Reset:
        case TDeferred::CloseNow:
            return true;
    }
    return true;
}

TDeferred TWorkflow::TakeDeferred() {
    if (IsRunning()) return TDeferred::None;
    return std::exchange(deferred_, TDeferred::None);
}

TEnabled TWorkflow::Enabled(bool hasLines, bool hasRemoved) const {
    const bool resetWaits = deferred_ == TDeferred::Reset || deferred_ == TDeferred::CloseNow;
    const bool before = phase_ == TPhase::BeforeTaken;
    const bool listed = phase_ == TPhase::ChangesListed;
    TEnabled enabled;
    enabled.reset = before || listed || (phase_ == TPhase::TakingAfter && !resetWaits);
    enabled.firstScan = phase_ == TPhase::Ready;
    enabled.secondScan = before;
    enabled.extract = listed && hasLines;
    enabled.savePatch = listed && hasLines;
    // The picker stays usable during a scan, which already holds its folder text; an export
    // reads the folder box only once, but waits with every button, and so does a pack.
    enabled.selectFolder = !StopsOnClose(phase_);
    enabled.save = before || listed || phase_ == TPhase::TakingAfter;
    enabled.load = phase_ == TPhase::Ready;
    enabled.chooseRule = !IsRunning();
    enabled.removed = hasRemoved && (before || listed);
    return enabled;
}
