#pragma once

#include <chrono>
#include <functional>

#include "Progress.h"

namespace kestrune {

// How often a ticker calls its tick: Pulse once `period` has passed since the last call, and Step
// at every `stepEvery`-th entry that the caller counts.
struct TTickRule {
    std::chrono::nanoseconds period;
    int stepEvery;

    // kTickPeriod and kTickInterval, or the period a test has set (SetTickPeriodForTests).
    static TTickRule Usual();
};

// Calls a progress tick by the engine's two rules: Step when the caller's count says so, and
// Pulse whenever the tick period has passed since the last call returned, so that the window
// processes its events however long the work between two steps takes. The rule is fixed when the
// ticker is made. Used on one thread only. The walk, the comparison, the removed list, the
// snapshot file's load and save, the wait for digests and the export each tick through one.
class TTicker {
  public:
    using TClock = std::chrono::steady_clock;

    // Keeps a copy of `tick`, so that a temporary may be handed in.
    explicit TTicker(TProgressTick tick, TTickRule rule = TTickRule::Usual());

    // Calls the tick with Step. False when it answered false.
    bool Step() { return Call(TTickReason::Step); }

    // Calls the tick with Pulse, due or not. False when it answered false.
    bool Pulse() { return Call(TTickReason::Pulse); }

    // Counts an entry towards the next Step and steps at every stepEvery-th. False when the tick
    // answered false.
    bool Tally() {
        if (++counted_ < rule_.stepEvery) return true;
        counted_ = 0;
        return Step();
    }

    // Counts `count` entries at once, at most UntilStep() of them, and steps when they reach the
    // next Step: as many calls of Tally would. False when the tick answered false.
    bool Tally(int count) {
        counted_ += count;
        if (counted_ < rule_.stepEvery) return true;
        counted_ = 0;
        return Step();
    }

    // Entries still to count before the next Step.
    int UntilStep() const { return rule_.stepEvery - counted_; }

    // Meant for every entry the caller handles: every 64th call looks at the clock and pulses
    // when a pulse is due, so that the clock costs little. False when the tick answered false.
    bool Poll() {
        if (!tick_ || (++polls_ & 63u) != 0) return true;
        return PulseIfDue();
    }

    // As `count` calls of Poll, which look at the clock once at most.
    bool Poll(unsigned count) {
        if (!tick_) return true;
        const unsigned before = polls_;
        polls_ += count;
        if ((before >> 6) == (polls_ >> 6)) return true;
        return PulseIfDue();
    }

    // Both rules for one entry: a Step at every stepEvery-th, otherwise a Poll.
    bool Entry() {
        if (counted_ + 1 >= rule_.stepEvery) return Tally();
        ++counted_;
        return Poll();
    }

    // Looks at the clock now and pulses when a pulse is due. False when the tick answered false.
    bool PulseIfDue();

    // When the next pulse falls due: the latest moment a wait may last before PulseIfDue.
    TClock::time_point Due() const;

  private:
    bool Call(TTickReason reason);

    const TProgressTick tick_;
    const TTickRule rule_;
    TClock::time_point last_;
    int counted_ = 0;
    unsigned polls_ = 0;
};

// A `between` for work done in steps, such as TSnapshot::BuildIndex: it pulses after the first
// step whatever the time, since the caller's last tick came before the work and its first step
// may be long (the index's makes the table), and after each later one when a pulse is due.
// Keeps a reference to `ticker`.
std::function<bool()> PulsesBetweenSteps(TTicker& ticker);

// Replaces kTickPeriod for the rest of the process (a period of zero makes every look at the
// clock pulse), so that tests can see pulses without depending on how fast the machine is.
void SetTickPeriodForTests(std::chrono::nanoseconds period);

}  // namespace kestrune
