#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>

#include "Progress.h"
#include "Snapshot.h"

namespace kestrune {

// The racy-write guard. A write in the same two-second slot as a recorded last-write time leaves
// the file with the stamp the snapshot recorded, and the stamp rule then cannot see the change.
// A snapshot is therefore reported complete only once every later write is bound to fall in a
// later slot: when a file's recorded stamp is the stamp of the present moment, the rest of that
// slot is waited out. Two seconds also cover the nanosecond times of the time rule, whose file
// system clock is coarser than a nanosecond (a few milliseconds; a second on some file systems).
// Writes made during the walk stay under the walk's own promise.

// When `snapshot` holds an entry whose stamp is that of `now` (the wall clock), the end of that
// two-second slot; nothing otherwise. Times after `now` are not looked for: no write made from
// now on can carry them before the clock has got there.
std::optional<std::timespec> RacyWriteDeadline(const TSnapshot& snapshot, const std::timespec& now);

// Waits out the slot RacyWriteDeadline names for the present moment, if any, calling `tick` at
// least every kTickPeriod with the time still to wait. False when the tick answered false; the
// wait then ends at once.
using TWaitTick = std::function<bool(std::chrono::nanoseconds remaining)>;
bool WaitOutRacyWrites(const TSnapshot& snapshot, const TWaitTick& tick);

}  // namespace kestrune
