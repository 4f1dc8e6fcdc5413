#include "Stamp.h"

#include <chrono>

namespace kestrune {

namespace {

// Spreads the bits of a value so that nearby times give unrelated stamps (splitmix64's finaliser).
std::uint64_t Mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace

TStamp PackStamp(const std::timespec& lastWrite) {
    using namespace std::chrono;
    // The packable range, 1980-01-01 to the end of 2107 in universal time, is checked on the
    // seconds themselves: the calendar types hold only years up to 32767 and would wrap a time
    // millions of years off into a real date.
    constexpr std::int64_t kFirstPackable = 315'532'800;   // 1980-01-01 00:00:00
    constexpr std::int64_t kPastPackable = 4'354'819'200;  // 2108-01-01 00:00:00
    const std::int64_t seconds = lastWrite.tv_sec;
    if (seconds >= kFirstPackable && seconds < kPastPackable) {
        const sys_seconds when{std::chrono::seconds{seconds}};
        const sys_days day = floor<days>(when);
        const year_month_day date{day};
        const int y = static_cast<int>(date.year());
        const hh_mm_ss clock{when - day};
        const auto field = [](auto v) { return static_cast<TStamp>(v); };
        return field(y - 1980) << 25 | field(static_cast<unsigned>(date.month())) << 21 |
               field(static_cast<unsigned>(date.day())) << 16 | field(clock.hours().count()) << 11 |
               field(clock.minutes().count()) << 5 | field(clock.seconds().count() / 2);
    }

    // Out of range: the same two-second slot gives the same stamp, and the month field stays 0,
    // which no in-range time produces. The shift is a floor division by two that cannot overflow.
    const std::int64_t slot = seconds >> 1;
    const auto bits = static_cast<TStamp>(Mix(static_cast<std::uint64_t>(slot)));
    constexpr TStamp kMonthField = 0xFu << 21;
    return bits & ~kMonthField;
}

}  // namespace kestrune
