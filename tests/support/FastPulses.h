#pragma once

#include <chrono>

#include "Progress.h"
#include "Ticker.h"

namespace kestrune::test {

// For the life of the object every look at the clock finds a pulse due, so that tests see pulses
// whatever the machine's speed; the usual period comes back afterwards.
class TFastPulses {
  public:
    TFastPulses() { SetTickPeriodForTests(std::chrono::nanoseconds(0)); }
    ~TFastPulses() { SetTickPeriodForTests(kTickPeriod); }
    TFastPulses(const TFastPulses&) = delete;
    TFastPulses& operator=(const TFastPulses&) = delete;
};

}  // namespace kestrune::test
