#pragma once

#include <chrono>

#include "Progress.h"

namespace kestrune {

// Calls a progress tick by the engine's two rules: Step when the caller's count says so, and
// Pulse whenever the tick period has passed since the last call returned, so that the window
// processes its events however long the work between two steps takes. Used on one thread only.
class TTicker {
  public:
    using TClock = std::chrono::steady_clock;

    explicit TTicker(const TProgressTick& tick);

    // Calls the tick with Step. False when it answered false.
    bool Step() { return Call(TTickReason::Step); }

    // Meant for every entry the caller handles: every 64th call looks at the clock and pulses
    // when a pulse is due, so that the clock costs little. False when the tick answered false.
    bool Poll() {
        if (!tick_ || (++polls_ & 63u) != 0) return true;
        return PulseIfDue();
    }

    // Looks at the clock now and pulses when a pulse is due. False when the tick answered false.
    bool PulseIfDue();

    // When the next pulse falls due: the latest moment a wait may last before PulseIfDue.
    TClock::time_point Due() const;

  private:
    bool Call(TTickReason reason);

    const TProgressTick& tick_;
    TClock::time_point last_;
    unsigned polls_ = 0;
};

// Replaces kTickPeriod for the rest of the process (a period of zero makes every look at the
// clock pulse), so that tests can see pulses without depending on how fast the machine is.
void SetTickPeriodForTests(std::chrono::nanoseconds period);

}  // namespace kestrune
