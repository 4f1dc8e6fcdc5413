#pragma once

// Last-write times at which a local calendar would read otherwise than universal time, and the
// time zones to take them in, for the tests that a stamp does not depend on the zone of the
// moment it is taken: the stamp's own and the walk's.

#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempTree.h"

namespace kestrune::test {

struct TZoneTime {
    const char* file;  // the name the walk's test gives a file of that time
    std::timespec lastWrite;
};

inline std::vector<TZoneTime> ZoneTimes() {
    return {
        // Winter time in Europe and America; late in the evening, the next day further east.
        {"winter-morning.txt", At(UtcTime(2024, 1, 15, 9, 30, 0))},
        {"winter-evening.txt", At(UtcTime(2024, 1, 15, 23, 30, 0))},
        // Summer time; the next day in Moscow.
        {"summer.txt", At(UtcTime(2024, 7, 1, 22, 15, 10))},
        // The moment Berlin moves to summer time, and half an hour after.
        {"switch.txt", At(UtcTime(2024, 3, 31, 1, 0, 0))},
        {"after-switch.txt", At(UtcTime(2024, 3, 31, 1, 30, 0))},
        // Outside the packable years.
        {"old.txt", At(UtcTime(1975, 5, 5, 5, 5, 5))},
    };
}

// East and west of universal time, with and without daylight saving, and off by a quarter hour.
inline constexpr const char* kZones[] = {"Europe/Moscow", "America/New_York", "Europe/Berlin",
                                         "Asia/Kathmandu"};

// "Europe/Moscow" as "Europe_Moscow", for a test's name.
inline std::string ZoneTestName(const ::testing::TestParamInfo<const char*>& p) {
    std::string name = p.param;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// Whether the zone set in TZ is in force: without its data the C library falls back to universal
// time, and a test in that zone would prove nothing.
inline bool LocalTimeDiffersFromUniversal() {
    const std::time_t t = UtcTime(2024, 1, 15, 9, 30, 0);
    std::tm local{};
    return ::localtime_r(&t, &local) != nullptr && local.tm_gmtoff != 0;
}

}  // namespace kestrune::test
