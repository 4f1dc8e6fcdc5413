#pragma once

#include <functional>

namespace kestrune {

// The window's progress tick. The walk calls it after every 1000th recorded file and the
// comparison before every 1000th entry it examines; the window moves its progress bar and
// processes pending events in it. Returning false stops the running walk or comparison at once:
// what was recorded until then stays as it is. An empty function means no ticks.
using TProgressTick = std::function<bool()>;

// Files or entries between two progress ticks.
inline constexpr int kTickInterval = 1000;

}  // namespace kestrune
