#include "Snapshot.h"

#include <string>

#include <gtest/gtest.h>

#include "SnapshotNames.h"

namespace kestrune {
namespace {

using test::Names;

TEST(Snapshot, KeepsEntriesInAppendOrderWithDuplicates) {
    TSnapshot s;
    EXPECT_TRUE(s.Empty());
    s.Append("b.txt", 2);
    s.Append("a/", 1);
    s.Append("b.txt", 3);
    s.Append("", 4);
    ASSERT_EQ(s.Count(), 4u);
    EXPECT_FALSE(s.Empty());
    EXPECT_EQ(Names(s), (std::vector<std::string>{"b.txt", "a/", "b.txt", ""}));
    EXPECT_EQ(s.StampOf(0), 2u);
    EXPECT_EQ(s.StampOf(2), 3u);
    EXPECT_EQ(s.StampOf(3), 4u);
}

TEST(Snapshot, NamesSurviveGrowth) {
    TSnapshot s;
    for (int i = 0; i < 20000; ++i) s.Append("folder/file number " + std::to_string(i) + ".dat", static_cast<TStamp>(i));
    ASSERT_EQ(s.Count(), 20000u);
    for (std::size_t i : {0u, 1u, 4095u, 4096u, 19999u}) {
        EXPECT_EQ(s.Name(i), "folder/file number " + std::to_string(i) + ".dat");
        EXPECT_EQ(s.StampOf(i), static_cast<TStamp>(i));
    }
}

struct TLookup {
    const char* label;
    std::vector<std::string> names;  // appended with stamps 0, 1, 2, ...
    std::string key;
    std::ptrdiff_t expected;
};

std::ostream& operator<<(std::ostream& out, const TLookup& c) { return out << c.label; }

class SnapshotLookupTest : public ::testing::TestWithParam<TLookup> {};

TEST_P(SnapshotLookupTest, IndexOfIgnoresCase) {
    const TLookup& c = GetParam();
    TSnapshot s;
    for (std::size_t i = 0; i < c.names.size(); ++i) s.Append(c.names[i], static_cast<TStamp>(i));
    EXPECT_EQ(s.IndexOf(c.key), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotLookupTest,
    ::testing::Values(
        TLookup{"Exact", {"a.txt", "b.txt"}, "b.txt", 1},
        TLookup{"Latin", {"Data/Maps/Town.dat"}, "DATA/maps/TOWN.DAT", 0},
        TLookup{"Cyrillic", {"x", "данные/файл.txt"}, "ДАННЫЕ/ФАЙЛ.TXT", 1},
        TLookup{"CyrillicYo", {"Ёлка/ёж.txt"}, "ёЛКА/ЁЖ.TXT", 0},
        TLookup{"YoIsNotYe", {"ёж.txt"}, "еж.txt", -1},
        TLookup{"Absent", {"a.txt", "b.txt"}, "c.txt", -1},
        TLookup{"EmptySnapshot", {}, "a.txt", -1},
        TLookup{"PrefixIsNotAMatch", {"abc"}, "ab", -1},
        TLookup{"LongerIsNotAMatch", {"ab"}, "abc", -1},
        TLookup{"TrailingBlankCounts", {"a.txt"}, "a.txt ", -1},
        TLookup{"HighestIndexWins", {"a.txt", "b", "A.TXT", "c", "a.Txt", "d"}, "a.txt", 4},
        TLookup{"InvalidBytesAsTheyAre", {"\xFF\xFE.bin", "\xE9.txt"}, "\xFF\xFE.BIN", 0},
        TLookup{"InvalidBytesNotFolded", {"\xE9.txt"}, "\xC9.txt", -1}),
    [](const ::testing::TestParamInfo<TLookup>& p) { return std::string(p.param.label); });

TEST(Snapshot, EveryEntryOfALargeSnapshotIsFound) {
    TSnapshot s;
    constexpr int kCount = 30000;
    for (int i = 0; i < kCount; ++i) s.Append("dir" + std::to_string(i % 97) + "/f" + std::to_string(i), 0);
    for (int i = 0; i < kCount; ++i) {
        const std::string key = "DIR" + std::to_string(i % 97) + "/F" + std::to_string(i);
        ASSERT_EQ(s.IndexOf(key), i) << key;
    }
    EXPECT_EQ(s.IndexOf("dir0/f30000"), -1);
}

TEST(Snapshot, IndexFollowsAppendAndClear) {
    TSnapshot s;
    s.Append("first.txt", 1);
    ASSERT_EQ(s.IndexOf("FIRST.TXT"), 0);
    EXPECT_EQ(s.IndexOf("second.txt"), -1);

    s.Append("Second.txt", 2);
    EXPECT_EQ(s.IndexOf("second.txt"), 1) << "an append after a lookup must reach the index";
    s.Append("FIRST.txt", 3);
    EXPECT_EQ(s.IndexOf("first.txt"), 2) << "a later duplicate must win after an append";

    s.Clear();
    EXPECT_TRUE(s.Empty());
    EXPECT_EQ(s.Count(), 0u);
    EXPECT_EQ(s.IndexOf("first.txt"), -1) << "cleared entries must not be found";

    s.Append("other.txt", 4);
    EXPECT_EQ(s.IndexOf("first.txt"), -1);
    EXPECT_EQ(s.IndexOf("OTHER.TXT"), 0);
    EXPECT_EQ(s.Name(0), "other.txt");
    EXPECT_EQ(s.StampOf(0), 4u);
}

TEST(Snapshot, MemoryGrowsWithEntries) {
    TSnapshot s;
    const std::size_t empty = s.MemoryBytes();
    for (int i = 0; i < 1000; ++i) s.Append("some/relative/name" + std::to_string(i), 0);
    (void)s.IndexOf("x");
    EXPECT_GT(s.MemoryBytes(), empty + 1000 * 18);
}

}  // namespace
}  // namespace kestrune
