/*
 * Checks the comparison of two snapshots, which lists the names in `after` that are new or carry a
 * stamp other than their match in `before`, and the search for removed names. Most tests build
 * both snapshots by hand with Make or OneEntry, run the comparison with a tick that never stops
 * it, and check the listed names in order. Three tests scan a temporary tree of real files before
 * and after changing it. The Stamp, Time and Content rules are judged on one file each, and names
 * that differ only in case, empty folders and names that cannot stand as a line have cases of
 * their own. The tick tests record when the callback runs, for a Step or a Pulse, and what
 * answering false leaves in the result.
 */
#include "Compare.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Export.h"
#include "FastPulses.h"
#include "ScanFolder.h"
#include "TempTree.h"

namespace kestrune {
namespace {

using test::At;
using test::Lines;
using test::UtcTime;

// Answers true to every reason, Step and Pulse alike, so no comparison that uses it stops early;
// the tick tests pass their own callbacks.
const TProgressTick kNoTick = [](TTickReason) { return true; };

using TEntries = std::vector<std::pair<std::string, TStamp>>;

// Appends one entry per pair in the order given, so the order of `after` is the order the cases
// expect names in. A duplicate name is appended as it stands, which the HighestBeforeIndexWins and
// DuplicatesInAfterEachJudged rows rely on.
TSnapshot Make(const TEntries& entries) {
    TSnapshot s;
    for (const auto& [name, stamp] : entries) s.Append(name, stamp);
    return s;
}

// One row of the table: both snapshots' entries and the names the comparison must list, in order.
// `label` also names the generated test.
struct TCompareCase {
    const char* label;
    TEntries before;
    TEntries after;
    std::vector<std::string> listed;
};

// Prints only the label, so gtest names the failing case instead of dumping its vectors.
std::ostream& operator<<(std::ostream& out, const TCompareCase& c) {
    return out << c.label;
}

class CompareTest : public ::testing::TestWithParam<TCompareCase> {};

TEST_P(CompareTest, ListsNewAndReStampedFilesInTheOrderOfAfter) {
    const TCompareCase& c = GetParam();
    const TSnapshot before = Make(c.before);
    const TSnapshot after = Make(c.after);
    std::vector<std::string> result;
    // The outcome's count must equal the number of names listed, and a tick that always answers
    // true must never set `stopped`.
    const TCompareOutcome outcome = Compare(before, after, result, kNoTick);
    EXPECT_EQ(result, c.listed) << "listed:\n" << Lines(result);
    EXPECT_EQ(outcome.listed, c.listed.size());
    EXPECT_FALSE(outcome.stopped);
}

// In FollowsOrderOfAfter, four goes from 4 to 5, five is new, one and two keep their stamps, three
// goes from 3 to 0 and six is new, giving four, five, three, six. Where `before` holds a name
// twice, the later entry decides: {a,1},{a,2} against {a,2} lists nothing, but against {a,1} it
// lists a. Names are matched whole, so ab and abcd do not match abc.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareTest,
    ::testing::Values(
        TCompareCase{"Unchanged", {{"a", 1}, {"b/c", 2}}, {{"b/c", 2}, {"a", 1}}, {}},
        TCompareCase{"NewFile", {{"a", 1}}, {{"a", 1}, {"new.txt", 1}}, {"new.txt"}},
        TCompareCase{"DeletedFileNotListed", {{"a", 1}, {"gone", 5}}, {{"a", 1}}, {}},
        TCompareCase{"ReStamped", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 3}}, {"b"}},
        TCompareCase{"OnlyStampsCount", {{"rewritten", 9}}, {{"rewritten", 9}}, {}},
        TCompareCase{
            "CyrillicCaseOnlyRename", {{"данные/файл.txt", 4}}, {{"ДАННЫЕ/Файл.TXT", 4}}, {}},
        TCompareCase{"EmptyAfter", {{"a", 1}}, {}, {}}, TCompareCase{"BothEmpty", {}, {}, {}},
        TCompareCase{
            "EmptyBeforeListsAllInOrder", {}, {{"z", 1}, {"a", 1}, {"m/n", 1}}, {"z", "a", "m/n"}},
        TCompareCase{"FollowsOrderOfAfter",
                     {{"one", 1}, {"two", 2}, {"three", 3}, {"four", 4}},
                     {{"four", 5}, {"five", 1}, {"one", 1}, {"three", 0}, {"two", 2}, {"six", 6}},
                     {"four", "five", "three", "six"}},
        TCompareCase{"HighestBeforeIndexWins", {{"a", 1}, {"a", 2}}, {{"a", 2}}, {}},
        TCompareCase{"LowerBeforeIndexIgnored", {{"a", 1}, {"a", 2}}, {{"a", 1}}, {"a"}},
        TCompareCase{
            "DuplicatesInAfterEachJudged", {{"x", 1}}, {{"x", 1}, {"X", 2}, {"x", 1}}, {"X"}},
        TCompareCase{
            "PrefixIsAnotherName", {{"abc", 1}}, {{"ab", 1}, {"abcd", 1}}, {"ab", "abcd"}}),
    [](const ::testing::TestParamInfo<TCompareCase>& p) { return std::string(p.param.label); });

// One row for names that differ only in case: what Compare must list and what FindRemoved must
// list, each in order.
struct TTwinCase {
    const char* label;
    TEntries before;
    TEntries after;
    std::vector<std::string> changed;  // by Compare
    std::vector<std::string> removed;  // by FindRemoved
};

std::ostream& operator<<(std::ostream& out, const TTwinCase& c) {
    return out << c.label;
}

class CaseTwinTest : public ::testing::TestWithParam<TTwinCase> {};

// Names alike but for case are two files where the file system tells case apart: each is judged
// against its own twin, never against the other, and a comparison and a search for removed files
// agree on which entry of `before` each entry of `after` records.
TEST_P(CaseTwinTest, CompareAndFindRemovedMatchTheSameFile) {
    const TTwinCase& c = GetParam();
    const TSnapshot before = Make(c.before);
    const TSnapshot after = Make(c.after);
    std::vector<std::string> changed, removed;
    // Both searches read the same unchanged pair of snapshots, and neither result is fed to the
    // other.
    Compare(before, after, changed, kNoTick);
    FindRemoved(before, after, removed, kNoTick);
    EXPECT_EQ(changed, c.changed) << "changed:\n" << Lines(changed);
    EXPECT_EQ(removed, c.removed) << "removed:\n" << Lines(removed);
}

// In TwoTwinsBecomeOneOtherSpelling, the rows expect X.DAT to be judged against x.dat, the later
// twin, whose stamp 2 differs from its 1, while X.dat is reported removed. In
// RewrittenToItsTwinsStamp, X.dat exists in both snapshots and is judged only against itself, so
// its move from 1 to 2 is listed even though its twin already had stamp 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaseTwinTest,
    ::testing::Values(
        TTwinCase{"BothStay",
                  {{"man7/PAM.7.gz", 1}, {"man7/pam.7.gz", 2}},
                  {{"man7/pam.7.gz", 2}, {"man7/PAM.7.gz", 1}},
                  {},
                  {}},
        TTwinCase{"OneRemovedBesideItsTwin",
                  {{"man7/PAM.7.gz", 1}, {"man7/pam.7.gz", 2}},
                  {{"man7/pam.7.gz", 2}},
                  {},
                  {"man7/PAM.7.gz"}},
        TTwinCase{"LowerIndexedOneRemoved",
                  {{"man7/PAM.7.gz", 1}, {"man7/pam.7.gz", 2}},
                  {{"man7/PAM.7.gz", 1}},
                  {},
                  {"man7/pam.7.gz"}},
        TTwinCase{"CaseOnlyRename", {{"data/a.txt", 4}}, {{"DATA/A.TXT", 4}}, {}, {}},
        TTwinCase{
            "CaseOnlyRenameNewStamp", {{"data/a.txt", 4}}, {{"DATA/A.TXT", 6}}, {"DATA/A.TXT"}, {}},
        TTwinCase{"CaseOnlyRenameBesideATwinThatStayed",
                  {{"data/a.txt", 4}, {"DATA/A.TXT", 7}},
                  {{"Data/A.txt", 4}, {"DATA/A.TXT", 7}},
                  {},
                  {}},
        TTwinCase{"RewrittenToItsTwinsStamp",
                  {{"X.dat", 1}, {"x.dat", 2}},
                  {{"X.dat", 2}, {"x.dat", 2}},
                  {"X.dat"},
                  {}},
        TTwinCase{"NewTwinBesideUnchangedFile",
                  {{"readme.txt", 5}},
                  {{"readme.txt", 5}, {"README.TXT", 5}},
                  {"README.TXT"},
                  {}},
        TTwinCase{"TwoTwinsBecomeOneOtherSpelling",
                  {{"X.dat", 1}, {"x.dat", 2}},
                  {{"X.DAT", 1}},
                  {"X.DAT"},
                  {"X.dat"}}),
    [](const ::testing::TestParamInfo<TTwinCase>& p) { return std::string(p.param.label); });

// One entry as a rule sees it.
struct TRuleEntry {
    // S_IFREG, S_IFLNK or S_IFIFO; OneEntry ors 0644 into it to form the entry's mode.
    mode_t type;
    std::timespec time;
    // For a link, Link sets this to the target's length.
    std::uint64_t size;
    char digestByte;   // the digest is 32 of these; 0 for none
    std::string link;  // for a link
};

// Every default File, Link and Fifo shares this time, so rows that change nothing else compare
// equal.
const std::timespec kRuleTime = At(UtcTime(2024, 5, 1, 10, 0, 0), 100);

// The defaults give digest byte 'a', three bytes and the shared time, so two default files match.
// File(0) stands for a file that has no digest.
TRuleEntry File(char digestByte = 'a', std::uint64_t size = 3, std::timespec time = kRuleTime) {
    return {S_IFREG, time, size, digestByte, {}};
}
// A link carries no digest, so in the rows only its target tells two links' contents apart.
TRuleEntry Link(const std::string& target, std::timespec time = kRuleTime) {
    return {S_IFLNK, time, target.size(), 0, target};
}
// No size, digest or target, so only its time can differ between two fifos.
TRuleEntry Fifo(std::timespec time = kRuleTime) {
    return {S_IFIFO, time, 0, 0, {}};
}

// `stamp`, `time` and `content` say whether the Stamp, Time and Content rules, in turn, list the
// file.
struct TRuleCase {
    const char* label;
    std::optional<TRuleEntry> before;  // nothing: the file is new
    TRuleEntry after;
    bool stamp, time, content;  // listed by each rule
};

std::ostream& operator<<(std::ostream& out, const TRuleCase& c) {
    return out << c.label;
}

// A detailed snapshot with the one entry at index 0 under the name "f". Its digest is set only
// when `digestByte` is not 0, and its link target only for a link.
TSnapshot OneEntry(const TRuleEntry& e) {
    TSnapshot s = TSnapshot::WithDetails();
    s.Append("f", TEntryDetail{e.time, e.size, static_cast<std::uint32_t>(e.type | 0644)});
    if (e.digestByte != 0) {
        TDigest digest;
        digest.fill(static_cast<std::uint8_t>(e.digestByte));
        s.SetDigest(0, digest);
    }
    if (e.type == S_IFLNK) s.SetLinkTarget(0, e.link);
    return s;
}

class ChangeRuleTest : public ::testing::TestWithParam<TRuleCase> {};

// What each rule lists of one file, by what a patch did to it.
TEST_P(ChangeRuleTest, ListsTheFileOrNot) {
    const TRuleCase& c = GetParam();
    // With no `before` entry the file is new; the empty snapshot still carries details, as `after`
    // does.
    const TSnapshot before = c.before ? OneEntry(*c.before) : TSnapshot::WithDetails();
    const TSnapshot after = OneEntry(c.after);
    // Each rule runs on the same pair and is judged only on whether it lists anything.
    for (const auto& [rule, expected] :
         {std::pair{TChangeRule::Stamp, c.stamp}, std::pair{TChangeRule::Time, c.time},
          std::pair{TChangeRule::Content, c.content}}) {
        std::vector<std::string> listed;
        Compare(before, after, listed, kNoTick, rule);
        EXPECT_EQ(!listed.empty(), expected) << "rule " << static_cast<int>(rule);
    }
}

// In ReStampedSameBytes the time moves an hour while the bytes stay, so Stamp and Time list the
// file and Content does not. In SameSlotSameSizeRewrite the time moves within the slot, so Stamp
// misses the change while Time and Content catch it. Only Content notices an old time restored
// over a file of the same size.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeRuleTest,
    ::testing::Values(
        TRuleCase{"Unchanged", File(), File(), false, false, false},
        TRuleCase{"New", std::nullopt, File(), true, true, true},
        // A new package build that ships the same bytes with new times.
        TRuleCase{"ReStampedSameBytes", File(), File('a', 3, At(kRuleTime.tv_sec + 3600)), true,
                  true, false},
        // Rewritten in the same two-second slot, same size: a checkout right after a snapshot.
        TRuleCase{"SameSlotSameSizeRewrite", File(),
                  File('b', 3, At(kRuleTime.tv_sec, 900'000'000)), false, true, true},
        // cp -p, tar -x, rsync -a of an archive whose time is the old one.
        TRuleCase{"OldTimeRestoredSameSize", File(), File('b'), false, false, true},
        TRuleCase{"OldTimeRestoredOtherSize", File(), File('b', 4), false, true, true},
        TRuleCase{"FileBecameALinkWithItsTime", File(), Link("x"), false, true, true},
        TRuleCase{"LinkRetargetedWithItsOldTime", Link("v1"), Link("v2"), false, false, true},
        TRuleCase{"LinkRecreatedSameTarget", Link("v1"), Link("v1", At(kRuleTime.tv_sec + 60)),
                  true, true, false},
        TRuleCase{"FifoReStamped", Fifo(), Fifo(At(kRuleTime.tv_sec + 60)), true, true, false},
        // A file that could not be read for its digest, on either side, counts as changed.
        TRuleCase{"NoDigestBefore", File(0), File(), false, false, true},
        TRuleCase{"NoDigestAfter", File(), File(0), false, false, true}),
    [](const ::testing::TestParamInfo<TRuleCase>& p) { return std::string(p.param.label); });

// The result is appended to, not cleared: the hand-typed line stays first, then a (stamp 1 to 2)
// and c (new), while b is unchanged. The counts and the name read back show that neither snapshot
// changed.
TEST(Compare, AppendsAfterLinesAlreadyThereAndChangesNeitherSnapshot) {
    const TSnapshot before = Make({{"a", 1}, {"b", 1}});
    const TSnapshot after = Make({{"a", 2}, {"c", 1}, {"b", 1}});
    std::vector<std::string> result = {"typed by hand"};
    const TCompareOutcome outcome = Compare(before, after, result, kNoTick);
    EXPECT_EQ(result, (std::vector<std::string>{"typed by hand", "a", "c"}));
    EXPECT_EQ(outcome.listed, 2u);
    EXPECT_EQ(before.Count(), 2u);
    EXPECT_EQ(after.Count(), 3u);
    EXPECT_EQ(after.Name(1), "c");
}

// Who writes the list decides which names cannot stand as a line; the comparison lists them all.
TEST(Compare, ListsNamesThatCannotStandAsALineLikeAnyOther) {
    // A line feed, a carriage return or a Latin-1 byte changes nothing here: kept\nunchanged keeps
    // its stamp and is left out, while bad\rstamp moves from 1 to 2 and is listed.
    const TSnapshot before = Make({{"kept\nunchanged", 1}, {"bad\rstamp", 1}});
    const TSnapshot after = Make({{"ok.txt", 1},
                                  {"two\nlines.txt", 1},
                                  {"kept\nunchanged", 1},
                                  {"bad\rstamp", 2},
                                  {"latin1 caf\xE9.txt", 1}});
    std::vector<std::string> result;
    const TCompareOutcome outcome = Compare(before, after, result, kNoTick);
    EXPECT_EQ(result, (std::vector<std::string>{"ok.txt", "two\nlines.txt", "bad\rstamp",
                                                "latin1 caf\xE9.txt"}));
    EXPECT_EQ(outcome.listed, 4u);
}

// The whole round: scan, patch, scan again, compare, export what was listed.
TEST(Compare, ListsWhatAPatchChangedOnRealFilesAndTheExportCopiesExactlyThat) {
    // Every file starts at one old time, so the scan after the changes can tell stamps the patch
    // moved from those it kept.
    const auto old = At(UtcTime(2020, 5, 5, 10, 0, 0));
    test::TTempTree app({{"bin/app", old, "v1"},
                         {"data/maps/town.dat", old, "town v1"},
                         {"data/readme.txt", old, "same"},
                         {"data/obsolete.txt", old, "x"},
                         {"Данные/Файл.txt", old, "one"}});
    TSnapshot before, after;
    ScanFolder(app.Root(), "*.*", before, kNoTick);

    const auto patched = At(UtcTime(2024, 6, 1, 12, 0, 0));
    app.AddFile("bin/app", patched, "v2");
    // New bytes under the same stamp, which the expected list leaves out.
    app.AddFile("data/readme.txt", old, "rewritten, same stamp");
    app.AddFile("data/maps/new.dat", patched, "new map");
    // One second later, inside the same two-second slot, so this rewrite is not listed either.
    app.AddFile("data/maps/town.dat", At(old.tv_sec + 1), "same two-second slot");
    ::unlink(app.Path("data/obsolete.txt").c_str());
    ::rename(app.Path("Данные/Файл.txt").c_str(), app.Path("Данные/ФАЙЛ.TXT").c_str());
    // The case-only rename alone would not be listed; the new stamp written after it is what makes
    // the file appear, under its new spelling.
    app.AddFile("Данные/ФАЙЛ.TXT", patched, "two");
    ScanFolder(app.Root(), "*.*", after, kNoTick);

    std::vector<std::string> listed;
    Compare(before, after, listed, kNoTick);
    // Sorted on both sides, so only the set of names is checked here; the tables cover order.
    EXPECT_EQ(test::Sorted(listed),
              (std::vector<std::string>{"bin/app", "data/maps/new.dat", "Данные/ФАЙЛ.TXT"}))
        << Lines(listed);

    test::TTempTree out;
    // The listed names go straight to the export, which must report no failures, copy exactly
    // those files and give the renamed file its new bytes.
    const TExportOutcome exported = ExportPatch(app.Root(), out.Path("patch"), listed);
    EXPECT_TRUE(exported.failures.empty());
    EXPECT_EQ(test::Sorted(test::ListFiles(out.Path("patch"))), test::Sorted(listed));
    EXPECT_EQ(test::ReadWholeFile(out.Path("patch/Данные/ФАЙЛ.TXT")), "two");
}

// Folders count only where they hold nothing: there they are the change itself, and the export
// makes such a folder from the name with its trailing "/".
TEST(Compare, ListsNewAndRemovedFoldersThatHoldNothingWithATrailingSlash) {
    const auto old = At(UtcTime(2020, 5, 5, 10, 0, 0));
    test::TTempTree app({{"bin/app", old}, {"share/doc/readme", old}});
    app.AddFolder("etc/ssl/private");
    app.AddFolder("var/cache");
    app.AddFolder("var/gone/deeper");
    // Only these detailed snapshots record folders; the plain ones at the end of the test do not.
    TSnapshot before = TSnapshot::WithDetails(), after = TSnapshot::WithDetails();
    ScanFolder(app.Root(), "*.*", before, kNoTick);

    app.AddFolder("etc/gss/mech.d");               // new and empty
    app.AddFile("var/cache/index", old, "x");      // an empty folder that got a file
    app.AddFile("new/with/file", old);             // new folders that hold a file
    ::rmdir(app.Path("var/gone/deeper").c_str());  // an empty folder removed, and its parent
    ::rmdir(app.Path("var/gone").c_str());
    ::rmdir(app.Path("etc/ssl/private").c_str());  // removed; its parent stays and is now empty
    ScanFolder(app.Root(), "*.*", after, kNoTick);

    // Both rules list a new empty folder with its trailing slash, and list a file added inside new
    // or formerly empty folders as that file alone. etc/ssl, empty only once its child is gone, is
    // not listed.
    for (const TChangeRule rule : {TChangeRule::Stamp, TChangeRule::Time}) {
        std::vector<std::string> listed;
        Compare(before, after, listed, kNoTick, rule);
        EXPECT_EQ(test::Sorted(listed),
                  (std::vector<std::string>{"etc/gss/mech.d/", "new/with/file", "var/cache/index"}))
            << Lines(listed);
    }
    std::vector<std::string> removed;
    // var/gone held a folder, so only var/gone/deeper/ is reported for that chain, and
    // etc/ssl/private/ for the other.
    FindRemoved(before, after, removed, kNoTick);
    EXPECT_EQ(test::Sorted(removed),
              (std::vector<std::string>{"etc/ssl/private/", "var/gone/deeper/"}))
        << Lines(removed);

    // The window's snapshots keep no folders: for them a folder leaves no trace.
    TSnapshot plainBefore, plainAfter;
    ScanFolder(app.Root(), "*.*", plainBefore, kNoTick);
    app.AddFolder("another/empty");
    ScanFolder(app.Root(), "*.*", plainAfter, kNoTick);
    std::vector<std::string> listed;
    Compare(plainBefore, plainAfter, listed, kNoTick);
    EXPECT_TRUE(listed.empty()) << Lines(listed);
}

// `count` distinct names from f0 upward, all with stamp 1; against an empty `before` each one is
// new, so the result grows by one name per entry and its size shows where each tick came.
TSnapshot ManyNew(int count) {
    TSnapshot s;
    for (int i = 0; i < count; ++i) s.Append("f" + std::to_string(i), 1);
    return s;
}

// `listedAtTicks` holds the result's size at each Step tick, in order.
struct TTickCase {
    int entries;
    std::vector<std::size_t> listedAtTicks;
};

std::ostream& operator<<(std::ostream& out, const TTickCase& c) {
    return out << c.entries << " entries";
}

class CompareTickTest : public ::testing::TestWithParam<TTickCase> {};

// The tick comes before the 1000th, 2000th, ... entry is examined, so with every entry new the
// result holds 999, 1999, ... names when it runs.
TEST_P(CompareTickTest, TicksBeforeEveryThousandthEntry) {
    const TSnapshot before;
    const TSnapshot after = ManyNew(GetParam().entries);
    std::vector<std::string> result;
    std::vector<std::size_t> seen;
    // Only Step ticks are recorded; pulses, which depend on the clock, are answered true and
    // otherwise ignored.
    const TCompareOutcome outcome = Compare(before, after, result, [&](TTickReason reason) {
        if (reason != TTickReason::Step) return true;
        seen.push_back(result.size());
        return true;
    });
    EXPECT_EQ(seen, GetParam().listedAtTicks);
    EXPECT_EQ(result.size(), static_cast<std::size_t>(GetParam().entries));
    EXPECT_FALSE(outcome.stopped);
}

// 999 entries never reach a thousandth entry, so there is no Step; 2500 entries reach the 1000th
// and the 2000th, at sizes 999 and 1999.
INSTANTIATE_TEST_SUITE_P(Entries, CompareTickTest,
                         ::testing::Values(TTickCase{999, {}}, TTickCase{1000, {999}},
                                           TTickCase{2500, {999, 1999}}),
                         [](const ::testing::TestParamInfo<TTickCase>& p) {
                             return std::to_string(p.param.entries);
                         });

TEST(Compare, TickAnsweringFalseStopsBeforeTheEntry) {
    const TSnapshot before;
    const TSnapshot after = ManyNew(2500);
    std::vector<std::string> result;
    int ticks = 0;
    // Answering false at the first Step stops before entry f999 is examined, so the result ends
    // with f998 and the outcome's count agrees with it.
    const TCompareOutcome outcome = Compare(before, after, result, [&](TTickReason reason) {
        if (reason != TTickReason::Step) return true;
        ++ticks;
        return false;
    });
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(result.size(), 999u);
    EXPECT_EQ(outcome.listed, 999u);
    EXPECT_EQ(result.back(), "f998");
}

// With a pulse due at every look at the clock, pulses come between the steps without moving
// them, and a pulse answered false stops the comparison as a step does.
TEST(Compare, PulsesComeBetweenStepsAndOneAnsweredFalseStopsIt) {
    // Lives to the end of the test, so both comparisons below run with fast pulses.
    const test::TFastPulses fastPulses;
    const TSnapshot before;
    const TSnapshot after = ManyNew(2500);
    std::vector<std::string> result;
    std::vector<std::size_t> steps;
    int pulses = 0;
    Compare(before, after, result, [&](TTickReason reason) {
        if (reason == TTickReason::Step) {
            steps.push_back(result.size());
        } else {
            ++pulses;
        }
        return true;
    });
    EXPECT_EQ(steps, (std::vector<std::size_t>{999, 1999}));
    EXPECT_GT(pulses, 0);
    EXPECT_EQ(result.size(), 2500u);

    result.clear();
    int calls = 0;
    // Answers true to a Step and false to anything else, so the first Pulse stops the run. With
    // exactly one call expected, that pulse comes before any Step, which leaves fewer than 999
    // names.
    const TCompareOutcome outcome = Compare(before, after, result, [&](TTickReason reason) {
        ++calls;
        return reason == TTickReason::Step;
    });
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(calls, 1);
    EXPECT_LT(result.size(), 999u);
    EXPECT_EQ(outcome.listed, result.size());
}

// A large before snapshot's index is built between pulses, before the first entry of `after` is
// examined: a pulse answered false there stops the comparison with nothing listed, and the next
// comparison, which goes on with that index, lists what it should.
TEST(Compare, PulsesComeWhileTheIndexOfALargeBeforeIsBuiltAndOneAnsweredFalseStopsIt) {
    const test::TFastPulses fastPulses;
    TSnapshot before;
    // Twenty thousand entries, enough for the index to take several pulses to build.
    for (int i = 0; i < 20000; ++i) before.Append("f" + std::to_string(i), 1);
    // F5 differs from f5 only in case and keeps stamp 1, so it is not listed; f7 moves from 1 to
    // 2, and new is new.
    const TSnapshot after = Make({{"F5", 1}, {"f7", 2}, {"new", 1}});
    std::vector<std::string> result;
    // Every call answers false, so the first pulse, still inside the index build, stops the run.
    const TCompareOutcome stopped =
        Compare(before, after, result, [](TTickReason) { return false; });
    EXPECT_TRUE(stopped.stopped);
    EXPECT_TRUE(result.empty());

    int pulses = 0;
    // The result is still empty from the stopped run, so whatever it holds afterwards comes from
    // this run alone.
    const TCompareOutcome outcome = Compare(before, after, result, [&](TTickReason reason) {
        pulses += reason == TTickReason::Pulse ? 1 : 0;
        return true;
    });
    EXPECT_FALSE(outcome.stopped);
    EXPECT_GE(pulses, 3) << "the index takes several steps";
    EXPECT_EQ(result, (std::vector<std::string>{"f7", "new"}));
}

// The index of `after` is wanted only for a file renamed in case only, and is then built in steps
// too: here at the first entry, long before the comparison's own pulses would come.
TEST(Compare, PulsesComeWhileTheIndexOfALargeAfterIsBuiltForACaseRenameAndOneAnsweredFalseStopsIt) {
    const test::TFastPulses fastPulses;
    // Readme against README is a case-only rename, which is what calls for the index of `after`;
    // it is the first entry, so the build starts right away.
    const TSnapshot before = Make({{"Readme", 1}});
    TSnapshot after = Make({{"README", 1}});
    for (int i = 0; i < 20000; ++i) after.Append("f" + std::to_string(i), 1);
    std::vector<std::string> result;
    const TCompareOutcome stopped =
        Compare(before, after, result, [](TTickReason) { return false; });
    EXPECT_TRUE(stopped.stopped);
    EXPECT_TRUE(result.empty()) << "stopped at the first pulse, inside the index's build";

    int pulses = 0;
    const TCompareOutcome outcome = Compare(before, after, result, [&](TTickReason reason) {
        pulses += reason == TTickReason::Pulse ? 1 : 0;
        return true;
    });
    EXPECT_FALSE(outcome.stopped);
    EXPECT_GE(pulses, 3);
    // README is not listed, so the result is exactly the 20000 new names, f0 first.
    EXPECT_EQ(result.size(), 20000u);
    EXPECT_EQ(result.front(), "f0");
}

// One name and whether it may stand as a line.
struct TLineCase {
    const char* label;
    std::string name;
    bool fits;
};

std::ostream& operator<<(std::ostream& out, const TLineCase& c) {
    return out << c.label;
}

class CanStandAsLineTest : public ::testing::TestWithParam<TLineCase> {};

TEST_P(CanStandAsLineTest, AcceptsValidUtf8WithoutLineBreaks) {
    EXPECT_EQ(CanStandAsLine(GetParam().name), GetParam().fits);
}

// Valid UTF-8 passes, blanks and tabs included. It fails with any line break, whether an ASCII
// control or the Unicode next line, line separator or paragraph separator. It also fails for any
// bytes that are not valid UTF-8, such as a stray or Latin-1 byte, a truncated sequence, an
// overlong form, a surrogate or a code point past the Unicode range.
INSTANTIATE_TEST_SUITE_P(
    Names, CanStandAsLineTest,
    ::testing::Values(
        TLineCase{"Ascii", "data/maps/town.dat", true}, TLineCase{"Empty", "", true},
        TLineCase{"BlanksAndTab", " lead\tand trail ", true},
        TLineCase{"Cyrillic", "данные/ёлка.txt", true},
        TLineCase{"FourByte", "smile \xF0\x9F\x98\x80", true}, TLineCase{"LineFeed", "a\nb", false},
        TLineCase{"CarriageReturn", "a\rb", false}, TLineCase{"TrailingLineFeed", "a\n", false},
        TLineCase{"VerticalTab", "a\vb", false}, TLineCase{"FormFeed", "a\fb", false},
        TLineCase{"NextLine",
                  "a\xC2\x85"
                  "b",
                  false},
        TLineCase{"LineSeparator",
                  "a\xE2\x80\xA8"
                  "b",
                  false},
        TLineCase{"ParagraphSeparator",
                  "a\xE2\x80\xA9"
                  "b",
                  false},
        TLineCase{"StrayByte",
                  "a\xFF"
                  "b",
                  false},
        TLineCase{"Latin1", "caf\xE9", false}, TLineCase{"TruncatedAtEnd", "ab\xD0", false},
        TLineCase{"ContinuationWithoutLead",
                  "a\x80"
                  "b",
                  false},
        TLineCase{"Overlong",
                  "a\xC0\xAF"
                  "b",
                  false},
        TLineCase{"Surrogate",
                  "a\xED\xA0\x80"
                  "b",
                  false},
        TLineCase{"BeyondUnicode",
                  "a\xF4\x90\x80\x80"
                  "b",
                  false}),
    [](const ::testing::TestParamInfo<TLineCase>& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace kestrune
