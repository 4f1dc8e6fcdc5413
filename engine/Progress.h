#pragma once

#include <chrono>
#include <functional>

namespace kestrune {

// Why the engine calls the window's tick.
enum class TTickReason {
    Step,   // another 1000 files recorded, or 1000 entries examined: the bar moves
    Pulse,  // time passed without a step: only pending events are processed
};

// The window's progress tick. The walk calls it with Step after every 1000th recorded file, the
// comparison before every 1000th entry it examines, and both with Pulse whenever kTickPeriod has
// passed since the last call, so the window processes its events however the tree is shaped.
// The window moves its progress bar at a Step and processes pending events at both. Returning
// false stops the running walk or comparison at once: what was recorded until then stays as it
// is. An empty function means no ticks.
using TProgressTick = std::function<bool(TTickReason)>;

// Files or entries between two Step ticks.
inline constexpr int kTickInterval = 1000;

// The longest the engine runs without calling its tick, well inside the 50 ms a window may go
// without processing its events before it feels stuck.
inline constexpr std::chrono::milliseconds kTickPeriod{25};

}  // namespace kestrune
