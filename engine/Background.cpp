/*
 * Holds the one place threads are started and a wait loop that keeps ticks coming, plus test hooks
 * that make thread starts fail. ThreadStartFails reads a countdown first and the plain flag only
 * once no countdown is set. TryStartThread throws a forced failure as the same system_error a real
 * one raises, so both end in one false.
 */
#include "Background.h"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace kestrune {

namespace {

std::atomic<bool> failThreadStarts{false};
// Starts still allowed before failThreadStarts takes over; negative for no such count.
std::atomic<int> startsBeforeFailing{-1};

// A countdown of 2 lets two calls through, moving it to 1 and then 0, and the third call sees 0
// and fails. A failed compare_exchange_weak reloads `left`, so concurrent starters each take one
// count.
bool ThreadStartFails() {
    int left = startsBeforeFailing.load();
    while (left >= 0) {
        if (left == 0) return true;
        if (startsBeforeFailing.compare_exchange_weak(left, left - 1)) return false;
    }
    return failThreadStarts.load();
}

}  // namespace

bool TryStartThread(std::thread& thread, std::function<void()> work) {
    try {
        if (ThreadStartFails())
            throw std::system_error(EAGAIN, std::generic_category(), "thread start");
        thread = std::thread(std::move(work));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool WaitTicking(TTicker& ticker, std::chrono::nanoseconds slice,
                 const std::function<bool(TTicker::TClock::time_point until)>& waitUntil,
                 const std::function<bool()>& between) {
    for (;;) {
        // A zero slice waits until the ticker's next pulse is due; any other slice waits that long
        // from now.
        const auto until = slice.count() == 0
                               ? ticker.Due()
                               : TTicker::TClock::now() +
                                     std::chrono::duration_cast<TTicker::TClock::duration>(slice);
        if (waitUntil(until)) return true;
        if (between && !between()) return false;
        if (!ticker.PulseIfDue()) return false;
    }
}

void FailThreadStartsForTests(bool fail) {
    // Clearing the countdown leaves the flag alone to decide.
    startsBeforeFailing.store(-1);
    failThreadStarts.store(fail);
}

void FailThreadStartsAfterForTests(int starts) {
    startsBeforeFailing.store(starts);
}

}  // namespace kestrune
