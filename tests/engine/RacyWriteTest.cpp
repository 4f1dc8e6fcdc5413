#include "RacyWrite.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "TempTree.h"

namespace kestrune {
namespace {

using test::At;
using test::UtcTime;

struct TRacyCase {
    const char* label;
    std::timespec recorded;  // the last-write time of the snapshot's one file
    std::timespec now;
    std::optional<std::time_t> deadline;  // seconds; the end of the slot to wait out
};

std::ostream& operator<<(std::ostream& out, const TRacyCase& c) {
    return out << c.label;
}

class RacyWriteTest : public ::testing::TestWithParam<TRacyCase> {};

TEST_P(RacyWriteTest, WaitsOnlyForTheSlotOfARecordedTime) {
    const TRacyCase& c = GetParam();
    for (TSnapshot snapshot : {TSnapshot(), TSnapshot::WithDetails()}) {
        snapshot.Append("f", TEntryDetail{c.recorded, 1, 0100644});
        const std::optional<std::timespec> deadline = RacyWriteDeadline(snapshot, c.now);
        ASSERT_EQ(deadline.has_value(), c.deadline.has_value());
        if (deadline) {
            EXPECT_EQ(deadline->tv_sec, *c.deadline);
            EXPECT_EQ(deadline->tv_nsec, 0);
        }
    }
}

const std::time_t kEven = UtcTime(2026, 12, 17, 6, 0, 0);

INSTANTIATE_TEST_SUITE_P(
    Cases, RacyWriteTest,
    ::testing::Values(
        TRacyCase{"WrittenThisSlot", At(kEven, 1), At(kEven + 1, 500'000'000), kEven + 2},
        TRacyCase{"WrittenThisVeryMoment", At(kEven + 1, 4), At(kEven + 1, 4), kEven + 2},
        TRacyCase{"LastSlot", At(kEven - 1, 999'000'000), At(kEven + 1), std::nullopt},
        // Just past a slot's start, a write may still carry the coarse clock's time from before.
        TRacyCase{"LastSlotAMomentAgo", At(kEven - 1, 995'000'000), At(kEven, 5'000'000),
                  kEven + 2},
        TRacyCase{"Older", At(kEven - 3600), At(kEven), std::nullopt},
        TRacyCase{"InTheFuture", At(kEven + 10), At(kEven), std::nullopt}),
    [](const ::testing::TestParamInfo<TRacyCase>& p) { return std::string(p.param.label); });

TEST(RacyWrite, AFolderNeverMakesTheWalkWait) {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    TSnapshot snapshot = TSnapshot::WithDetails();
    snapshot.Append("folder", TEntryDetail{now, 0, 040755});
    EXPECT_FALSE(RacyWriteDeadline(snapshot, now));
}

// A snapshot of one file written this very moment.
TSnapshot WrittenNow() {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    TSnapshot snapshot;
    snapshot.Append("f", TEntryDetail{now, 1, 0100644});
    return snapshot;
}

// The wait ends past the slot by the clock that stamps writes, and ticks all the while. (A slot
// may end between taking the time and waiting on a busy machine; then there is nothing to wait
// for, and the case is tried again.)
TEST(RacyWrite, WaitsOutTheSlotTickingAndAStopEndsItAtOnce) {
    int ticks = 0;
    TSnapshot snapshot;
    for (int attempt = 0; attempt < 3 && ticks == 0; ++attempt) {
        snapshot = WrittenNow();
        EXPECT_TRUE(WaitOutRacyWrites(snapshot, [&](std::chrono::nanoseconds remaining) {
            EXPECT_LE(remaining, std::chrono::seconds(2));
            ++ticks;
            return true;
        }));
    }
    EXPECT_GT(ticks, 0);
    std::timespec after{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &after);
    EXPECT_NE(PackStamp(after), snapshot.StampOf(0));

    ticks = 0;
    bool waited = true;
    for (int attempt = 0; attempt < 3 && ticks == 0; ++attempt) {
        waited =
            WaitOutRacyWrites(WrittenNow(), [&](std::chrono::nanoseconds) { return ++ticks < 2; });
    }
    EXPECT_FALSE(waited);
    EXPECT_EQ(ticks, 2);
}

}  // namespace
}  // namespace kestrune
