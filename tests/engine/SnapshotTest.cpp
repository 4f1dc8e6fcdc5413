#include "Snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CaseFold.h"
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

// Enough names to fill several blocks of the name store, of lengths that do not divide a block,
// and one name longer than a block.
TEST(Snapshot, NamesSurviveGrowth) {
    TSnapshot s;
    auto nameOf = [](std::size_t i) {
        return "folder " + std::to_string(i % 13) + "/" + std::string(i % 61, 'x') +
               std::to_string(i);
    };
    const std::string huge(3u << 19, 'h');
    constexpr std::size_t kCount = 120000;
    for (std::size_t i = 0; i < kCount; ++i) {
        if (i == 70000) s.Append(huge, 7);
        s.Append(nameOf(i), static_cast<TStamp>(i));
    }
    ASSERT_EQ(s.Count(), kCount + 1);
    for (std::size_t i = 0, j = 0; i < s.Count(); ++i) {
        if (i == 70000) {
            ASSERT_EQ(s.Name(i), huge);
            ASSERT_EQ(s.StampOf(i), 7u);
            continue;
        }
        ASSERT_EQ(s.Name(i), nameOf(j)) << "entry " << i;
        ASSERT_EQ(s.StampOf(i), static_cast<TStamp>(j));
        ++j;
    }
    EXPECT_EQ(s.IndexOf(huge), 70000u);
    EXPECT_EQ(s.IndexOf(nameOf(kCount - 1)), static_cast<std::size_t>(kCount));
}

// The index a table of lookups expects, where -1 stands for none.
std::optional<std::size_t> Expected(std::ptrdiff_t index) {
    if (index < 0) return std::nullopt;
    return static_cast<std::size_t>(index);
}

struct TLookup {
    const char* label;
    std::vector<std::string> names;  // appended with stamps 0, 1, 2, ...
    std::string key;
    std::ptrdiff_t expected;
};

std::ostream& operator<<(std::ostream& out, const TLookup& c) {
    return out << c.label;
}

class SnapshotLookupTest : public ::testing::TestWithParam<TLookup> {};

TEST_P(SnapshotLookupTest, IndexOfIgnoresCase) {
    const TLookup& c = GetParam();
    TSnapshot s;
    for (std::size_t i = 0; i < c.names.size(); ++i) s.Append(c.names[i], static_cast<TStamp>(i));
    EXPECT_EQ(s.IndexOf(c.key), Expected(c.expected));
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
        TLookup{"EmptySnapshot", {}, "a.txt", -1}, TLookup{"PrefixIsNotAMatch", {"abc"}, "ab", -1},
        TLookup{"LongerIsNotAMatch", {"ab"}, "abc", -1},
        TLookup{"TrailingBlankCounts", {"a.txt"}, "a.txt ", -1},
        TLookup{"HighestIndexWins", {"a.txt", "b", "A.TXT", "c", "a.Txt", "d"}, "a.txt", 4},
        TLookup{"InvalidBytesAsTheyAre", {"\xFF\xFE.bin", "\xE9.txt"}, "\xFF\xFE.BIN", 0},
        TLookup{"InvalidBytesNotFolded", {"\xE9.txt"}, "\xC9.txt", -1}),
    [](const ::testing::TestParamInfo<TLookup>& p) { return std::string(p.param.label); });

// Lookups one after another, as the comparison makes them: whatever the previous lookup found must
// not change what the next one finds.
struct TLookupRun {
    const char* label;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::ptrdiff_t>> lookups;  // key, expected index
};

std::ostream& operator<<(std::ostream& out, const TLookupRun& c) {
    return out << c.label;
}

class SnapshotLookupRunTest : public ::testing::TestWithParam<TLookupRun> {};

TEST_P(SnapshotLookupRunTest, EachLookupStandsOnItsOwn) {
    const TLookupRun& c = GetParam();
    TSnapshot s;
    for (std::size_t i = 0; i < c.names.size(); ++i) s.Append(c.names[i], static_cast<TStamp>(i));
    for (std::size_t pass = 0; pass < 2; ++pass) {
        for (std::size_t k = 0; k < c.lookups.size(); ++k) {
            const auto& [key, expected] = c.lookups[pass == 0 ? k : c.lookups.size() - 1 - k];
            EXPECT_EQ(s.IndexOf(key), Expected(expected)) << "key \"" << key << "\", pass " << pass;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SnapshotLookupRunTest,
    ::testing::Values(
        TLookupRun{"InOrder", {"a", "b", "c"}, {{"a", 0}, {"b", 1}, {"c", 2}, {"d", -1}}},
        TLookupRun{
            "NextEntryIsHiddenByALaterOne", {"a", "b", "c", "B"}, {{"a", 0}, {"b", 3}, {"c", 2}}},
        TLookupRun{"NextEntryHasAnotherCase", {"a", "Bee", "c"}, {{"A", 0}, {"bEE", 1}, {"C", 2}}},
        TLookupRun{"NextEntryIsAPrefix", {"a", "b", "c"}, {{"a", 0}, {"bb", -1}, {"b", 1}}},
        TLookupRun{"AbsentAfterAHit", {"x", "y"}, {{"x", 0}, {"z", -1}, {"y", 1}, {"x", 0}}},
        TLookupRun{"LastEntryThenFirst", {"p", "q", "r"}, {{"r", 2}, {"p", 0}, {"r", 2}}},
        TLookupRun{"ThreeOfOneName", {"n", "N", "m", "n"}, {{"n", 3}, {"m", 2}, {"N", 3}}},
        TLookupRun{"CyrillicSequence",
                   {"папка/а.txt", "папка/б.txt", "ПАПКА/А.TXT"},
                   {{"папка/а.txt", 2}, {"ПАПКА/Б.TXT", 1}, {"Папка/А.txt", 2}}}),
    [](const ::testing::TestParamInfo<TLookupRun>& p) { return std::string(p.param.label); });

TEST(Snapshot, AppendWithAFoldedHashIsFoundLikeAPlainAppend) {
    EXPECT_EQ(TSnapshot::FoldedHash("данные/Файл.txt"), TSnapshot::FoldedHash("ДАННЫЕ/ФАЙЛ.TXT"));
    EXPECT_EQ(TSnapshot::FoldedHash("a\xFF"), TSnapshot::FoldedHash("A\xFF"));
    EXPECT_NE(TSnapshot::FoldedHash("a.txt"), TSnapshot::FoldedHash("b.txt"));

    TSnapshot s;
    s.Append("plain.txt", 1);
    s.Append("Данные/Хэш.txt", 2, TSnapshot::FoldedHash("Данные/Хэш.txt"));
    s.Append("PLAIN.TXT", 3, TSnapshot::FoldedHash("PLAIN.TXT"));
    s.Append("last", 4);
    EXPECT_EQ(s.IndexOf("данные/хэш.TXT"), 1u);
    EXPECT_EQ(s.IndexOf("plain.txt"), 2u);
    EXPECT_EQ(s.IndexOf("LAST"), 3u);
    EXPECT_EQ(s.StampOf(1), 2u);
}

// A walk packs each folder's entries into a piece, whose names lie in small blocks, and appends
// runs of it: the snapshot must end as though it had been given those entries one by one, names,
// stamps, details, link targets and lookups alike, across the blocks of both.
TEST(Snapshot, AppendFromPiecesEqualsAppendingOneByOne) {
    for (const bool details : {false, true}) {
        SCOPED_TRACE(details ? "with details" : "without details");
        TSnapshot piece = TSnapshot::Piece(details);
        TSnapshot expected = details ? TSnapshot::WithDetails() : TSnapshot();
        expected.Append("before", 7);
        for (int i = 0; i < 3000; ++i) {
            // Names long enough that the piece's blocks and the snapshot's fill at other points.
            const std::string name = "папка" + std::to_string(i % 7) + "/" +
                                     std::string(static_cast<std::size_t>(i % 300), 'x') +
                                     std::to_string(i);
            const TEntryDetail detail{{1600000000 + i, i},
                                      static_cast<std::uint64_t>(i),
                                      static_cast<std::uint32_t>(i % 5 ? S_IFREG : S_IFLNK) | 0644};
            piece.Append(name, detail, static_cast<TStamp>(i + 1), TSnapshot::FoldedHash(name));
            expected.Append(name, detail, static_cast<TStamp>(i + 1), TSnapshot::FoldedHash(name));
            if (i % 5 == 0) {
                piece.SetLinkTarget(piece.Count() - 1, "target" + std::to_string(i));
                expected.SetLinkTarget(expected.Count() - 1, "target" + std::to_string(i));
            }
        }
        const auto same = [&](const TSnapshot& got) {
            ASSERT_EQ(got.Count(), expected.Count());
            for (std::size_t i = 0; i < expected.Count(); ++i) {
                ASSERT_EQ(got.Name(i), expected.Name(i)) << i;
                EXPECT_EQ(got.StampOf(i), expected.StampOf(i)) << i;
                EXPECT_EQ(got.DetailOf(i).size, expected.DetailOf(i).size) << i;
                EXPECT_EQ(got.DetailOf(i).mode, expected.DetailOf(i).mode) << i;
                const std::string* target = got.LinkTargetOf(i);
                const std::string* wanted = expected.LinkTargetOf(i);
                ASSERT_EQ(target == nullptr, wanted == nullptr) << i;
                if (target) {
                    EXPECT_EQ(*target, *wanted) << i;
                }
                EXPECT_EQ(got.IndexOf(UpperCase(expected.Name(i))), i) << i;
            }
        };
        TSnapshot spliced = details ? TSnapshot::WithDetails() : TSnapshot();
        spliced.Append("before", 7);
        // Runs of uneven length, the empty one included.
        for (std::size_t from = 0, run = 0; from < piece.Count(); from += run, run = run * 2 + 1)
            spliced.AppendFrom(piece, from, std::min(piece.Count(), from + run));
        same(spliced);

        // Pieces of many blocks each taken over whole, as a load read in parts joins its parts,
        // and an entry appended after them into the last block taken.
        TSnapshot taken = details ? TSnapshot::WithDetails() : TSnapshot();
        taken.Append("before", 7);
        for (std::size_t from = 0, run = 1; from < piece.Count(); from += run, run *= 3) {
            TSnapshot part = TSnapshot::Piece(details);
            part.AppendFrom(piece, from, std::min(piece.Count(), from + run));
            if (from % 2 == 1) part.TrimNames();  // as a worker does before the join
            taken.AppendFrom(std::move(part));
            EXPECT_TRUE(part.Empty());  // NOLINT(bugprone-use-after-move): left empty, as promised
        }
        taken.Append("after", 9);
        expected.Append("after", 9);
        same(taken);

        // A part whose last block holds one short name, trimmed and joined: as the snapshot grows
        // and its list of blocks with it, that name stays where it is.
        TSnapshot shortPart = TSnapshot::Piece(details);
        shortPart.Append("x", 1);
        shortPart.TrimNames();
        TSnapshot grown = details ? TSnapshot::WithDetails() : TSnapshot();
        grown.AppendFrom(std::move(shortPart));
        const char* const where = grown.Name(0).data();
        for (int i = 0; i < 3000; ++i) grown.Append(std::string(400, 'n') + std::to_string(i), 1);
        EXPECT_EQ(grown.Name(0).data(), where);
        EXPECT_EQ(grown.Name(0), "x");
        const TSnapshot small = [&] {
            TSnapshot p = TSnapshot::Piece(details);
            p.Append("one", 1);
            return p;
        }();
        EXPECT_LT(small.MemoryBytes(), 8192u) << "a piece of one entry holds a small block";
    }
}

TEST(Snapshot, EveryEntryOfALargeSnapshotIsFound) {
    TSnapshot s;
    constexpr int kCount = 30000;
    for (int i = 0; i < kCount; ++i)
        s.Append("dir" + std::to_string(i % 97) + "/f" + std::to_string(i), 0);
    for (int i = 0; i < kCount; ++i) {
        const std::string key = "DIR" + std::to_string(i % 97) + "/F" + std::to_string(i);
        ASSERT_EQ(s.IndexOf(key), static_cast<std::size_t>(i)) << key;
    }
    EXPECT_EQ(s.IndexOf("dir0/f30000"), std::nullopt);
}

// The index built a step at a time and stopped after any step, then finished by a lookup, by
// another build or after an append, finds what one built at once finds: case twins placed in
// different steps hide each other as they would, and the appended entry is found.
TEST(Snapshot, AnIndexBuiltInStepsFindsWhatOneBuiltAtOnceFinds) {
    constexpr int kCount = 20000;  // several steps
    TSnapshot s;
    for (int i = 0; i < kCount; ++i)
        s.Append("d" + std::to_string(i % 89) + "/f" + std::to_string(i), 0);
    s.Append("D3/F3", 1);  // hides entry 3, "d3/f3", placed in the first step
    s.Append("d3/f3", 2);  // hides both
    enum class TFinish { Lookup, Build, AppendThenLookup };
    for (const TFinish finish : {TFinish::Lookup, TFinish::Build, TFinish::AppendThenLookup}) {
        for (const int stopAfter : {1, 3}) {
            SCOPED_TRACE(testing::Message()
                         << "finish " << static_cast<int>(finish) << ", stop " << stopAfter);
            TSnapshot stepped = s;
            int calls = 0;
            EXPECT_FALSE(stepped.BuildIndex([&] { return ++calls < stopAfter; }));
            EXPECT_EQ(calls, stopAfter);
            if (finish == TFinish::Build) {
                EXPECT_TRUE(stepped.BuildIndex({}));
            }
            if (finish == TFinish::AppendThenLookup) {
                stepped.Append("new/file", 3);
                EXPECT_EQ(stepped.IndexOf("NEW/FILE"), kCount + 2);
            }
            for (int i = 0; i < kCount; i += 7) {
                const std::string key = "D" + std::to_string(i % 89) + "/F" + std::to_string(i);
                ASSERT_EQ(stepped.IndexOf(key), i == 3 ? kCount + 1 : i) << key;
            }
            EXPECT_EQ(stepped.IndexOf("d3/F3"), kCount + 1);
            EXPECT_TRUE(stepped.HoldsExactly("D3/F3"));
            EXPECT_FALSE(stepped.HoldsExactly("d3/F3"));
            EXPECT_EQ(stepped.IndexOf("d0/f20000"), std::nullopt);
        }
    }
}

// Appends, clears and lookups in turn: the index must follow every change, whatever the lookups
// before it found. After every step the snapshot holds exactly what was appended since the last
// clear, in order, with its stamps.
struct TStep {
    enum class TKind { Append, Clear, Find } kind;
    std::string name;
    std::ptrdiff_t value = 0;  // the stamp to append, or the index a lookup must find
};

TStep Add(std::string name, TStamp stamp) {
    return {TStep::TKind::Append, std::move(name), static_cast<std::ptrdiff_t>(stamp)};
}
TStep Clear() {
    return {TStep::TKind::Clear, {}, 0};
}
TStep Find(std::string key, std::ptrdiff_t expected) {
    return {TStep::TKind::Find, std::move(key), expected};
}

struct TChangeRun {
    const char* label;
    std::vector<TStep> steps;
};

std::ostream& operator<<(std::ostream& out, const TChangeRun& c) {
    return out << c.label;
}

class SnapshotChangeTest : public ::testing::TestWithParam<TChangeRun> {};

TEST_P(SnapshotChangeTest, IndexFollowsAppendAndClear) {
    TSnapshot s;
    std::vector<std::pair<std::string, TStamp>> held;
    for (std::size_t k = 0; k < GetParam().steps.size(); ++k) {
        const TStep& step = GetParam().steps[k];
        SCOPED_TRACE(testing::Message() << "step " << k << " \"" << step.name << "\"");
        switch (step.kind) {
            case TStep::TKind::Append:
                s.Append(step.name, static_cast<TStamp>(step.value));
                held.emplace_back(step.name, static_cast<TStamp>(step.value));
                break;
            case TStep::TKind::Clear:
                s.Clear();
                held.clear();
                break;
            case TStep::TKind::Find:
                EXPECT_EQ(s.IndexOf(step.name), Expected(step.value));
                break;
        }
        ASSERT_EQ(s.Count(), held.size());
        EXPECT_EQ(s.Empty(), held.empty());
        for (std::size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(s.Name(i), held[i].first) << "entry " << i;
            EXPECT_EQ(s.StampOf(i), held[i].second) << "entry " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SnapshotChangeTest,
    ::testing::Values(TChangeRun{"ClearAfterLookupsLeavesNothingBehind",
                                 {Add("a", 1), Add("b", 1), Add("c", 1), Add("d", 1), Find("c", 2),
                                  Clear(), Find("d", -1), Add("x", 2), Find("x", 0), Find("d", -1),
                                  Add("d", 3), Find("x", 0), Find("D", 1)}},
                      TChangeRun{
                          "AppendsBetweenLookupsThenAClear",
                          {Add("first.txt", 1), Find("FIRST.TXT", 0), Find("second.txt", -1),
                           Add("Second.txt", 2), Find("second.txt", 1), Add("FIRST.txt", 3),
                           Find("first.txt", 2), Clear(), Find("first.txt", -1),
                           Add("other.txt", 4), Find("first.txt", -1), Find("OTHER.TXT", 0)}}),
    [](const ::testing::TestParamInfo<TChangeRun>& p) { return std::string(p.param.label); });

// A relative name of a typical length, about 30 bytes: a file a few folders deep.
std::string TypicalName(std::size_t i) {
    return "folder" + std::to_string(i % 97) + "/sub" + std::to_string(i % 13) + "/file-" +
           std::to_string(i) + ".dat";
}

// Beyond its name an entry costs its place (16 bytes), its hash (8) and its share of the index
// (8 to 16), 33 bytes at most when the arrays are as full as they get: just below a power of two
// entries, where the index has its fewest slots per entry and arrays that grow by doubling have
// no room to spare. The names take blocks of 1 MiB, each filled but for the tail where the next
// name did not fit. A snapshot cleared and filled again, as each rescan does, takes no more than
// the first time.
TEST(Snapshot, MemoryStaysWithinItsSharePerEntryAcrossRefills) {
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    constexpr std::size_t kCount = (std::size_t{1} << 15) - 1;
    TSnapshot s;
    std::size_t first = 0;
    for (int round = 0; round < 2; ++round) {
        std::size_t nameBytes = 0, longest = 0;
        for (std::size_t i = 0; i < kCount; ++i) {
            const std::string name = TypicalName(i);
            nameBytes += name.size();
            longest = std::max(longest, name.size());
            s.Append(name, static_cast<TStamp>(i));
        }
        // The index is built on the first lookup and counts too.
        ASSERT_EQ(s.IndexOf(TypicalName(kCount / 2)), static_cast<std::size_t>(kCount / 2));
        const std::size_t blocks = (nameBytes + kBlock - longest - 1) / (kBlock - longest);
        const std::size_t bytes = s.MemoryBytes();
        SCOPED_TRACE(testing::Message() << "round " << round << ": " << bytes << " bytes for "
                                        << kCount << " entries, " << nameBytes << " of names");
        // Place, hash and at least two slots of the index, which keeps half its slots free.
        EXPECT_GE(bytes, nameBytes + kCount * (16 + 8 + 8));
        EXPECT_LE(bytes, blocks * kBlock + kCount * 33);
        if (round == 0) {
            first = bytes;
        } else {
            EXPECT_LE(bytes, first) << "clearing left something behind";
        }
        s.Clear();
    }
}

}  // namespace
}  // namespace kestrune
