#include "Ticker.h"

#include <atomic>
#include <utility>

namespace kestrune {

namespace {

std::atomic<std::chrono::nanoseconds::rep> tickPeriodNs{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kTickPeriod).count()};

}  // namespace

TTickRule TTickRule::Usual() {
    return {std::chrono::nanoseconds(tickPeriodNs.load(std::memory_order_relaxed)), kTickInterval};
}

void SetTickPeriodForTests(std::chrono::nanoseconds period) {
    tickPeriodNs.store(period.count(), std::memory_order_relaxed);
}

TTicker::TTicker(TProgressTick tick, TTickRule rule)
    : tick_(std::move(tick)), rule_(rule), last_(TClock::now()) {}

bool TTicker::PulseIfDue() {
    if (!tick_ || TClock::now() < Due()) return true;
    return Call(TTickReason::Pulse);
}

TTicker::TClock::time_point TTicker::Due() const {
    // Without a tick nothing is ever due; a day stands for never in a timed wait.
    if (!tick_) return last_ + std::chrono::hours(24);
    return last_ + std::chrono::duration_cast<TClock::duration>(rule_.period);
}

bool TTicker::Call(TTickReason reason) {
    if (!tick_) return true;
    const bool goOn = tick_(reason);
    // Timed from the end of the call: the event processing inside it is not work of ours.
    last_ = TClock::now();
    return goOn;
}

std::function<bool()> PulsesBetweenSteps(TTicker& ticker) {
    return [&ticker, first = true]() mutable {
        if (!first) return ticker.PulseIfDue();
        first = false;
        return ticker.Pulse();
    };
}

}  // namespace kestrune
