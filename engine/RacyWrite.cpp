#include "RacyWrite.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Stamp.h"

namespace kestrune {

namespace {

std::timespec Clock(clockid_t id) {
    std::timespec now{};
    ::clock_gettime(id, &now);
    return now;
}

std::chrono::nanoseconds Between(const std::timespec& from, const std::timespec& to) {
    return std::chrono::seconds(to.tv_sec - from.tv_sec) +
           std::chrono::nanoseconds(to.tv_nsec - from.tv_nsec);
}

// File systems stamp writes from the kernel's coarse clock, which lags the wall clock by up to a
// timer tick: a write made a moment after `now` may carry a time a little before it.
constexpr long kCoarseLagNs = 20'000'000;

}  // namespace

std::optional<std::timespec> RacyWriteDeadline(const TSnapshot& snapshot,
                                               const std::timespec& now) {
    std::timespec lagging = now;
    lagging.tv_nsec -= kCoarseLagNs;
    if (lagging.tv_nsec < 0) {
        lagging.tv_nsec += 1'000'000'000;
        --lagging.tv_sec;
    }
    const TStamp present = PackStamp(now);
    const TStamp lately = PackStamp(lagging);
    for (std::size_t i = 0; i < snapshot.Count(); ++i) {
        if (snapshot.IsFolder(i)) continue;
        const TStamp stamp = snapshot.StampOf(i);
        if (stamp != present && stamp != lately) continue;
        // Stamps are two-second slots of universal time, which start at even seconds.
        std::timespec end{};
        end.tv_sec = now.tv_sec - (((now.tv_sec % 2) + 2) % 2) + 2;
        return end;
    }
    return std::nullopt;
}

bool WaitOutRacyWrites(const TSnapshot& snapshot, const TWaitTick& tick) {
    const std::optional<std::timespec> deadline =
        RacyWriteDeadline(snapshot, Clock(CLOCK_REALTIME));
    if (!deadline) return true;
    // Waited by the clock that stamps writes, so that the next write is stamped past the slot.
    for (;;) {
        const std::chrono::nanoseconds remaining = Between(Clock(CLOCK_REALTIME_COARSE), *deadline);
        if (remaining <= std::chrono::nanoseconds::zero()) return true;
        if (tick && !tick(remaining)) return false;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(remaining, kTickPeriod));
    }
}

}  // namespace kestrune
