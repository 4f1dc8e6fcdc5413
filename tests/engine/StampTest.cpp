/*
 * Tests PackStamp, which packs a file's last-write time into an MS-DOS date and time stamp, with
 * the date in the upper 16 bits and the time in the lower 16. The Dos helper builds expected
 * stamps field by field for the known-date cases, which also check that seconds fall to the start
 * of their two-second slot. Times outside the packable years must give stable, distinct stamps
 * whose month field is zero. A zone test packs the same times under UTC and under another zone and
 * compares them, and a last test checks that the environment sets universal time and a UTF-8
 * locale.
 */
#include "Stamp.h"

#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "TempTree.h"
#include "ZoneTimes.h"

namespace kestrune {
namespace {

using test::At;
using test::UtcTime;

// The MS-DOS packing of a date and time, written out field by field.
constexpr TStamp Dos(int year, int month, int day, int hour, int minute, int second) {
    // Year offset from 1980 in bits 9 and up, month in bits 5 to 8, day in bits 0 to 4: 15 March
    // 2024 gives 44*512 + 3*32 + 15 = 22639.
    const auto date = static_cast<TStamp>((year - 1980) * 512 + month * 32 + day);
    // Seconds are stored halved, so 13:45:30 and 13:45:31 both give 13*2048 + 45*32 + 15 = 28079.
    const auto time = static_cast<TStamp>(hour * 2048 + minute * 32 + second / 2);
    return (date << 16) | time;
}

// Bits 21 to 24 of a stamp are bits 5 to 8 of its date half; a real month is 1 to 12, so 0 cannot
// be a real date.
constexpr TStamp MonthField(TStamp stamp) {
    return (stamp >> 21) & 0xF;
}

struct TPackCase {
    const char* label;
    std::timespec lastWrite;
    TStamp expected;
};

std::ostream& operator<<(std::ostream& out, const TPackCase& c) {
    return out << c.label;
}

class PackStampTest : public ::testing::TestWithParam<TPackCase> {};

TEST_P(PackStampTest, PacksUniversalTime) {
    EXPECT_EQ(PackStamp(GetParam().lastWrite), GetParam().expected)
        << std::hex << "got 0x" << PackStamp(GetParam().lastWrite) << ", expected 0x"
        << GetParam().expected;
}

// For the first case, 1 January 1980 at midnight gives date 0*512 + 1*32 + 1 = 0x21 and time 0,
// hence 0x00210000.
INSTANTIATE_TEST_SUITE_P(
    KnownDates, PackStampTest,
    ::testing::Values(
        TPackCase{"FirstPackableSecond", At(UtcTime(1980, 1, 1)), 0x00210000u},
        TPackCase{"AfternoonInMarch", At(UtcTime(2024, 3, 15, 13, 45, 30)),
                  Dos(2024, 3, 15, 13, 45, 30)},
        TPackCase{"OddSecondFallsToSlotStart", At(UtcTime(2024, 3, 15, 13, 45, 31)),
                  Dos(2024, 3, 15, 13, 45, 30)},
        TPackCase{"NanosecondsNeverRoundUp", At(UtcTime(2024, 3, 15, 13, 45, 31), 999'999'999),
                  Dos(2024, 3, 15, 13, 45, 30)},
        TPackCase{"WinterMorning", At(UtcTime(2024, 1, 15, 9, 30, 0)), Dos(2024, 1, 15, 9, 30, 0)},
        TPackCase{"SummerEvening", At(UtcTime(2024, 7, 1, 22, 15, 10)),
                  Dos(2024, 7, 1, 22, 15, 10)},
        TPackCase{"LeapDay", At(UtcTime(2024, 2, 29, 23, 59, 59)), Dos(2024, 2, 29, 23, 59, 58)},
        TPackCase{"EndOfCentury", At(UtcTime(1999, 12, 31, 23, 59, 59)),
                  Dos(1999, 12, 31, 23, 59, 58)},
        TPackCase{"LastPackableSlot", At(UtcTime(2107, 12, 31, 23, 59, 58)),
                  Dos(2107, 12, 31, 23, 59, 58)}),
    [](const ::testing::TestParamInfo<TPackCase>& p) { return std::string(p.param.label); });

// Second 40 is even, so 40.5 and 41.999999999 share its slot, while 42 starts the next slot and 39
// belongs to the slot at 38.
TEST(PackStamp, TimesInOneTwoSecondSlotAreEqualAndTheNextSlotDiffers) {
    const std::time_t even = UtcTime(2023, 10, 29, 2, 30, 40);
    EXPECT_EQ(PackStamp(At(even)), PackStamp(At(even, 500'000'000)));
    EXPECT_EQ(PackStamp(At(even)), PackStamp(At(even + 1, 999'999'999)));
    EXPECT_NE(PackStamp(At(even)), PackStamp(At(even + 2)));
    EXPECT_NE(PackStamp(At(even)), PackStamp(At(even - 1)));
}

// Times the format cannot hold must still be stable while the file is unchanged, must never look
// like a real date, and must tell different times apart.
TEST(PackStamp, TimesOutsidePackableYearsAreStableAndDistinct) {
    // 146097 days make one 400-year Gregorian cycle, so 2500 of them span a million years.
    const std::vector<std::timespec> outside = {
        At(UtcTime(1979, 12, 31, 23, 59, 58)),
        At(UtcTime(1979, 12, 31, 23, 59, 56)),
        At(UtcTime(1970, 1, 1, 0, 0, 10)),
        At(UtcTime(1970, 1, 1, 0, 0, 12)),
        At(UtcTime(1969, 7, 20, 20, 17, 40)),
        At(UtcTime(1901, 1, 1)),
        At(UtcTime(2108, 1, 1)),
        At(UtcTime(2108, 1, 1, 0, 0, 2)),
        At(UtcTime(2200, 6, 1, 12, 0, 0)),
        // Far enough off that the calendar's years wrap, and the ends of the 64-bit range.
        At(std::numeric_limits<std::time_t>::min()),
        At(std::numeric_limits<std::time_t>::min() + 2),
        At(std::numeric_limits<std::time_t>::max()),
        At(std::numeric_limits<std::time_t>::max() - 2),
        At(UtcTime(1990, 1, 1) + std::time_t{146'097} * 86'400 * 2'500),  // 1,000,000 years on
        At(UtcTime(1990, 1, 1) - std::time_t{146'097} * 86'400 * 2'500),
    };
    std::set<TStamp> seen;
    for (const std::timespec& t : outside) {
        const TStamp stamp = PackStamp(t);
        SCOPED_TRACE(testing::Message() << "time " << t.tv_sec << " stamp 0x" << std::hex << stamp);
        EXPECT_EQ(PackStamp(t), stamp);
        EXPECT_EQ(MonthField(stamp), 0u) << "looks like a real date";
        // insert reports false in its second member when an equal stamp was already in the set.
        EXPECT_TRUE(seen.insert(stamp).second) << "same stamp as another time outside the range";
    }
    // The stamp is taken per two-second slot, as for packable times.
    EXPECT_EQ(PackStamp(At(UtcTime(1970, 1, 1, 0, 0, 10))),
              PackStamp(At(UtcTime(1970, 1, 1, 0, 0, 11))));
    // 00:00:01 plus 5 ns still lies in the slot that begins at 00:00:00.
    EXPECT_EQ(PackStamp(At(UtcTime(2108, 1, 1))), PackStamp(At(UtcTime(2108, 1, 1, 0, 0, 1), 5)));
}

// The stamp is that of universal time whatever the zone of the process.
class PackStampZoneTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PackStampZoneTest, DoesNotDependOnTimeZone) {
    const std::vector<test::TZoneTime> times = test::ZoneTimes();
    std::vector<TStamp> inUtc;
    {
        test::TScopedTimeZone tz("UTC0");
        for (const test::TZoneTime& t : times) inUtc.push_back(PackStamp(t.lastWrite));
    }
    test::TScopedTimeZone tz(GetParam());
    // If the zone fell back to universal time, matching stamps would prove nothing, so the test
    // stops here.
    ASSERT_TRUE(test::LocalTimeDiffersFromUniversal()) << "no data for " << GetParam() << "?";
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(PackStamp(times[i].lastWrite), inUtc[i]) << times[i].file;
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, PackStampZoneTest, ::testing::ValuesIn(test::kZones),
                         test::ZoneTestName);

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Every engine test relies on universal time and a UTF-8 locale from the test environment.
TEST(TestEnvironment, ArrivesWhole) {
    const char* tz = std::getenv("TZ");
    const char* lc = std::getenv("LC_ALL");
    // EXPECT_STREQ accepts a null pointer and reports it as a mismatch, so an unset variable fails
    // here instead of crashing.
    EXPECT_STREQ(tz, "UTC0");
    EXPECT_STREQ(lc, "C.UTF-8");
}

}  // namespace
}  // namespace kestrune
