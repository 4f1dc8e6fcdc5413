/*
 * Exercises ExportPatch, which copies each listed relative path from a source tree into a
 * destination tree and returns an outcome: a count of copies, a failure per refused or failed line
 * with its reason and errno, and an error that stops the whole export. Each test builds trees with
 * TTempTree, runs an export, then compares the destination's names, contents, modes, times, owners
 * and links with the source. Tests that change process-wide state, such as privileges, file-size
 * limits or the umask, or that could block, run the export in a child through test::RunInChild and
 * read back a formatted outcome. The global switches ExportHooks, FailThreadStartsForTests and
 * UseOpenat2ForTests are set before an export and reset after it, so later tests see the defaults.
 */
#include "Export.h"
#include "OpenBeneath.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "Background.h"
#include "ExportHooks.h"
#include "ExportTestSupport.h"
#include "Fd.h"
#include "TempTree.h"

namespace kestrune {

namespace {

using test::At;
using test::Describe;
using test::Exists;
using test::Failures;
using test::FormatOutcome;
using test::IsFolder;
using test::ListFiles;
using test::ListFolder;
using test::ParseFailures;
using test::Pattern;
using test::ReadLink;
using test::ReadWholeFile;
using test::Sorted;
using test::StatOf;
using test::TFailure;
using test::TTempTree;
using test::UtcTime;

// One spelling of the two roots: sourceSuffix and destSuffix are appended to the temporary roots,
// and label names the instantiated test.
struct TRoots {
    const char* label;
    const char* sourceSuffix;
    const char* destSuffix;  // below the destination tree
};

// Lets gtest print a TRoots by its label in failure messages instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const TRoots& r) {
    return out << r.label;
}

class ExportCopyTest : public ::testing::TestWithParam<TRoots> {};

TEST_P(ExportCopyTest, CopiesIntoFoldersKeepingContentsModeAndTime) {
    TTempTree src, dst;
    // The 123'456'789 nanoseconds check that the copy keeps the sub-second part of the
    // modification time, not only whole seconds.
    src.AddFile("a/b/c.txt", At(UtcTime(2024, 3, 15, 13, 45, 31), 123'456'789), "hello\n");
    src.AddFile("top.sh", At(UtcTime(2001, 2, 3, 4, 5, 6)), "#!/bin/sh\necho hi\n");
    src.Chmod("top.sh", 0755);
    src.Chmod("a/b/c.txt", 0640);
    // (3u << 20) + 17 is 3 MiB plus 17 bytes, an odd size, so it is never a whole multiple of a
    // power-of-two buffer and the copy's tail is exercised.
    src.AddFile("big.bin", At(UtcTime(2023, 5, 6, 7, 8, 9), 1), Pattern((3u << 20) + 17));
    // No contents: an empty file must still be created, with its time.
    src.AddFile("empty.dat", At(UtcTime(2022, 1, 1)));
    // Non-ASCII names with leading, inner and trailing spaces check that each line is used exactly
    // as given, not trimmed or split.
    src.AddFile("Данные/ файл с пробелами .txt", At(UtcTime(2020, 1, 1)), "кириллица");
    src.AddFile("старые/old.txt", At(UtcTime(1975, 6, 1, 12, 0, 0)), "old");
    const std::vector<std::string> lines = {
        "a/b/c.txt",     "top.sh", "big.bin", "empty.dat", "Данные/ файл с пробелами .txt",
        "старые/old.txt"};

    // destSuffix either names folders that do not exist yet, which the export must create, or ends
    // in a slash.
    const std::string dest = dst.Root() + GetParam().destSuffix;
    const TExportOutcome outcome = ExportPatch(src.Root() + GetParam().sourceSuffix, dest, lines);

    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_TRUE(outcome.failures.empty()) << Describe(outcome);
    EXPECT_EQ(outcome.copied, lines.size());
    // ListFiles lists every file below the destination, so a leftover temporary would show up as
    // an extra name.
    EXPECT_EQ(Sorted(ListFiles(dest)), Sorted(lines)) << "no temporary files may be left behind";
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const std::string from = src.Path(line), to = dest + "/" + line;
        // Skipping the rest of the checks keeps one missing file from adding a cascade of stat and
        // read failures.
        if (!Exists(to)) {
            ADD_FAILURE() << "not copied";
            continue;
        }
        EXPECT_EQ(ReadWholeFile(to), ReadWholeFile(from));
        const struct stat a = StatOf(from), b = StatOf(to);
        EXPECT_TRUE(S_ISREG(b.st_mode));
        // 07777 keeps the permission, set-id and sticky bits and drops the file-type bits.
        EXPECT_EQ(b.st_mode & 07777, a.st_mode & 07777);
        EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
        EXPECT_EQ(b.st_mtim.tv_nsec, a.st_mtim.tv_nsec);
    }
}

// Three cases: a destination two levels below a missing folder, roots with trailing slashes, and a
// missing destination with a trailing slash; each instance is named by its label.
INSTANTIATE_TEST_SUITE_P(
    Roots, ExportCopyTest,
    ::testing::Values(TRoots{"MissingDestination", "", "/out/deeper"},
                      TRoots{"TrailingSlashes", "/", "/"},
                      TRoots{"MissingDestinationWithTrailingSlash", "", "/out/new/"}),
    [](const ::testing::TestParamInfo<TRoots>& p) { return std::string(p.param.label); });

TEST(ExportPatch, EmptyLinesAndFolderLinesOnlyCreateFolders) {
    TTempTree src({{"x/file.txt"}}), dst;
    const std::string dest = dst.Path("out");
    // Empty lines are skipped, and a line ending in a slash names a folder that is created but not
    // counted; x/ exists in the source, yet its file.txt is not copied.
    const TExportOutcome outcome = ExportPatch(src.Root(), dest, {"", "new/folder/", "x/", ""});
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(outcome.copied, 0u);
    // The destination itself is created even though no file is copied into it.
    EXPECT_TRUE(IsFolder(dest));
    EXPECT_TRUE(IsFolder(dest + "/new/folder"));
    EXPECT_TRUE(IsFolder(dest + "/x"));
    EXPECT_TRUE(ListFiles(dest).empty());
}

// Without a second thread to start, a copy large enough to go aside and the commit that would run
// beside the ticks run on the caller's thread instead, with the same result.
TEST(ExportPatch, WithoutASecondThreadTheWorkRunsOnTheCallersThread) {
    TTempTree src({{"small.txt", At(UtcTime(2024, 1, 1)), "small"}}), dst;
    const std::string large = src.Path("large.bin");
    {
        // Sparse, so that it is quick to make and to copy.
        const TFd file(::open(large.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file.Valid());
        constexpr off_t kSize = off_t{20} << 20;
        ASSERT_EQ(::ftruncate(file.Get(), kSize), 0);
        ASSERT_EQ(::pwrite(file.Get(), "end", 3, kSize - 3), 3);
    }
    // Threads cannot be started from here until the reset just after the export, so no later test
    // is left without them.
    FailThreadStartsForTests(true);
    int ticks = 0;
    const TExportOutcome outcome = ExportPatch(src.Root(), dst.Root(), {"small.txt", "large.bin"},
                                               [&](const TExportProgress&) {
                                                   ++ticks;
                                                   return true;
                                               });
    FailThreadStartsForTests(false);
    EXPECT_TRUE(outcome.failures.empty()) << FormatOutcome(outcome);
    EXPECT_EQ(outcome.copied, 2u);
    EXPECT_EQ(ReadWholeFile(dst.Path("small.txt")), "small");
    EXPECT_EQ(ReadWholeFile(dst.Path("large.bin")), ReadWholeFile(large));
    // At least one tick shows that progress was still reported while the work ran on the caller's
    // thread.
    EXPECT_GT(ticks, 0);
}

TEST(ExportPatch, MissingSourcesAreReportedAndTheirFoldersStillCreated) {
    TTempTree src({{"ok.txt"}, {"later.txt"}}), dst;
    const std::string& dest = dst.Root();
    const TExportOutcome outcome =
        ExportPatch(src.Root(), dest, {"ok.txt", "no/such/file.txt", "gone.txt", "later.txt"});
    // Failures are numbered by the line's index in the list, here 1 and 2, so the lines around
    // them keep their own indexes.
    EXPECT_EQ(Failures(outcome),
              (std::vector<TFailure>{{1, "no/such/file.txt", TCopyFailure::MissingSource},
                                     {2, "gone.txt", TCopyFailure::MissingSource}}));
    EXPECT_EQ(outcome.copied, 2u);
    // Only the file of a missing line is absent: its folders no/such still exist.
    EXPECT_TRUE(IsFolder(dest + "/no/such"));
    EXPECT_EQ(Sorted(ListFiles(dest)), (std::vector<std::string>{"later.txt", "ok.txt"}));
}

TEST(ExportPatch, LinesWithDotDotAreRefusedAndReachNothingOutside) {
    // The empty dst/ sits in the same base as escape.txt, so a line that climbed out of src could
    // reach both.
    TTempTree base({{"escape.txt", At(UtcTime(2020, 1, 1)), "outside"},
                    {"src/a/x.txt"},
                    {"src/b.txt"},
                    {"src/..hidden"},
                    {"src/a..b"},
                    {"src/.../y"},
                    {"dst/"}});
    // A snapshot of every file under base, to prove the refused lines created nothing anywhere in
    // it.
    const std::vector<std::string> before = ListFiles(base.Root());
    // The first six hold a .. component somewhere, even where it would resolve back inside, as
    // a/../b.txt does; the last three only hold dots inside longer names.
    const std::vector<std::string> lines = {
        "../escape.txt",   "a/../../escape.txt", "a/../b.txt", "..",   "a/..",
        "../dst/evil.txt", "..hidden",           "a..b",       ".../y"};
    const TExportOutcome outcome = ExportPatch(base.Path("src"), base.Path("dst"), lines);

    EXPECT_EQ(Failures(outcome), (std::vector<TFailure>{{0, lines[0], TCopyFailure::Refused},
                                                        {1, lines[1], TCopyFailure::Refused},
                                                        {2, lines[2], TCopyFailure::Refused},
                                                        {3, lines[3], TCopyFailure::Refused},
                                                        {4, lines[4], TCopyFailure::Refused},
                                                        {5, lines[5], TCopyFailure::Refused}}));
    EXPECT_EQ(outcome.copied, 3u) << "names that only hold dots are not \"..\" components";
    std::vector<std::string> expected = before;
    for (const char* copied : {"dst/..hidden", "dst/a..b", "dst/.../y"})
        expected.emplace_back(copied);
    EXPECT_EQ(Sorted(ListFiles(base.Root())), Sorted(expected));
    // ListFolder shows only the entries directly in a folder, so anything written beside
    // escape.txt would show here.
    EXPECT_EQ(ListFolder(base.Root()), (std::vector<std::string>{"dst", "escape.txt", "src"}));
    // ... is an ordinary folder name, created for the line .../y.
    EXPECT_EQ(ListFolder(base.Path("dst")), (std::vector<std::string>{"...", "..hidden", "a..b"}));
    EXPECT_EQ(ReadWholeFile(base.Path("escape.txt")), "outside");
}

TEST(ExportPatch, ReadOnlyTargetIsKeptAndReported) {
    TTempTree src(
        {{"ro.txt", At(UtcTime(2024, 1, 1)), "new"}, {"rw.txt", At(UtcTime(2024, 1, 1)), "new"}});
    TTempTree dst(
        {{"ro.txt", At(UtcTime(2000, 1, 1)), "old"}, {"rw.txt", At(UtcTime(2000, 1, 1)), "old"}});
    // 0444 makes the old target read-only; the export must keep it rather than replace it.
    dst.Chmod("ro.txt", 0444);
    const TExportOutcome outcome = ExportPatch(src.Root(), dst.Root(), {"ro.txt", "rw.txt"});
    EXPECT_EQ(Failures(outcome),
              (std::vector<TFailure>{{0, "ro.txt", TCopyFailure::ReadOnlyKept}}));
    EXPECT_EQ(outcome.copied, 1u);
    EXPECT_EQ(ReadWholeFile(dst.Path("ro.txt")), "old");
    // Mode and time are unchanged as well as the contents, so nothing touched the kept file.
    EXPECT_EQ(StatOf(dst.Path("ro.txt")).st_mode & 07777, 0444u);
    EXPECT_EQ(StatOf(dst.Path("ro.txt")).st_mtim.tv_sec, UtcTime(2000, 1, 1));
    EXPECT_EQ(ReadWholeFile(dst.Path("rw.txt")), "new");
    // Only the two targets: the failed line left no temporary beside them.
    EXPECT_EQ(ListFolder(dst.Root()), (std::vector<std::string>{"ro.txt", "rw.txt"}));
}

// What stands at a target is looked at only where the copy would replace it, whether the copy
// is written unnamed and named at the end or under a temporary name from the start: a read-only
// file and a folder are kept and fail their lines, a writable file is replaced, a new name is
// made, and no temporary stays behind either way.
class ExportTargetTest : public ::testing::TestWithParam<bool> {
  protected:
    // namedTemporaries picks, for the whole test, between a temporary name from the start and an
    // unnamed file named at the end; TearDown resets every hook to its default.
    void SetUp() override { ExportHooks().namedTemporaries = GetParam(); }
    void TearDown() override { ExportHooks() = {}; }
};

TEST_P(ExportTargetTest, KeepsReadOnlyFilesAndFoldersAndReplacesTheRest) {
    const std::timespec when = At(UtcTime(2024, 1, 1));
    TTempTree src({{"ro.txt", when, "new"},
                   {"taken.txt", when, "new"},
                   {"rw.txt", when, "new"},
                   {"fresh.txt", when, "new"}});
    // taken.txt/ puts a folder where the source has a file, and fresh.txt has nothing at its
    // target.
    TTempTree dst({{"ro.txt", At(UtcTime(2000, 1, 1)), "old"},
                   {"taken.txt/"},
                   {"rw.txt", At(UtcTime(2000, 1, 1)), "old"}});
    dst.Chmod("ro.txt", 0444);
    const TExportOutcome outcome =
        ExportPatch(src.Root(), dst.Root(), {"ro.txt", "taken.txt", "rw.txt", "fresh.txt"});
    // A folder at the target fails as NotWritable, while a read-only file fails as ReadOnlyKept.
    EXPECT_EQ(Failures(outcome),
              (std::vector<TFailure>{{0, "ro.txt", TCopyFailure::ReadOnlyKept},
                                     {1, "taken.txt", TCopyFailure::NotWritable}}));
    EXPECT_EQ(outcome.copied, 2u);
    EXPECT_EQ(ReadWholeFile(dst.Path("ro.txt")), "old");
    EXPECT_TRUE(IsFolder(dst.Path("taken.txt")));
    EXPECT_EQ(ReadWholeFile(dst.Path("rw.txt")), "new");
    EXPECT_EQ(ReadWholeFile(dst.Path("fresh.txt")), "new");
    // Exactly the four names, whichever kind of temporary was used.
    EXPECT_EQ(ListFolder(dst.Root()),
              (std::vector<std::string>{"fresh.txt", "ro.txt", "rw.txt", "taken.txt"}));
}

// false gives the instance name Unnamed, true gives Named.
INSTANTIATE_TEST_SUITE_P(Temporaries, ExportTargetTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Named" : "Unnamed");
                         });

// Many small files, staged two at a time, with a link among them staged in order, targets that
// stand already (kept when read-only, replaced otherwise) and missing sources: each line fails
// with its own reason in the order of the lines, every other one is copied, and no temporary
// stays behind.
TEST(ExportPatch, ManySmallFilesCopyWithEachFailureOnItsLine) {
    // The 500 nanoseconds are checked on every copied file below, so times are kept to the
    // nanosecond.
    const std::timespec when = At(UtcTime(2024, 5, 1, 8, 0, 0), 500);
    TTempTree src, dst;
    std::vector<std::string> lines;
    std::vector<TFailure> expected;
    // 300 lines across 30 folders, ten each: i = 123 gives d12/f123.
    for (int i = 0; i < 300; ++i) {
        const std::string line = "d" + std::to_string(i / 10) + "/f" + std::to_string(i);
        lines.push_back(line);
        if (i == 150) {
            src.AddLink(line, "../elsewhere", when);
            continue;
        }
        // Every i with i % 17 == 5, such as 5, 22 and 39, has no source; the continue comes before
        // the target rules, so 39, also a multiple of 13, gets no read-only target.
        if (i % 17 == 5) {
            // lines.size() - 1 is the index of the line just pushed, matching how failures are
            // numbered.
            expected.emplace_back(lines.size() - 1, line, TCopyFailure::MissingSource);
            continue;
        }
        // Every third file is empty, so empty and non-empty copies mix in one export.
        src.AddFile(line, when, i % 3 == 0 ? std::string() : "contents " + std::to_string(i));
        // Multiples of 13, such as 0 and 143, get a read-only old target that must be kept; other
        // multiples of 11, such as 11 and 33, get a writable one that must be replaced.
        if (i % 13 == 0) {
            dst.AddFile(line, At(UtcTime(2000, 1, 1)), "old");
            dst.Chmod(line, 0444);
            expected.emplace_back(lines.size() - 1, line, TCopyFailure::ReadOnlyKept);
        } else if (i % 11 == 0) {
            dst.AddFile(line, At(UtcTime(2000, 1, 1)), "old, to be replaced");
        }
    }
    const TExportOutcome outcome = ExportPatch(src.Root(), dst.Root(), lines);
    EXPECT_EQ(Failures(outcome), expected);
    // Every line not expected to fail, the link included, counts as copied.
    EXPECT_EQ(outcome.copied, lines.size() - expected.size());
    for (int i = 0; i < 300; ++i) {
        const std::string& line = lines[static_cast<std::size_t>(i)];
        if (i == 150) {
            EXPECT_EQ(ReadLink(dst.Path(line)), "../elsewhere");
        } else if (i % 17 == 5) {
            EXPECT_FALSE(Exists(dst.Path(line))) << line;
        } else if (i % 13 == 0) {
            EXPECT_EQ(ReadWholeFile(dst.Path(line)), "old") << line;
        } else {
            EXPECT_EQ(ReadWholeFile(dst.Path(line)), ReadWholeFile(src.Path(line))) << line;
            EXPECT_EQ(StatOf(dst.Path(line)).st_mtim.tv_nsec, 500) << line;
        }
    }
    // A name containing .kestrune- is taken here as a leftover temporary; none may remain anywhere
    // below the destination.
    for (const std::string& file : ListFiles(dst.Root()))
        EXPECT_EQ(file.find(".kestrune-"), std::string::npos) << file;
}

TEST(ExportPatch, ExportingAgainReplacesEarlierCopies) {
    TTempTree src, dst;
    src.AddFile("sub/data.bin", At(UtcTime(2020, 1, 1)), "first version, rather long");
    src.Chmod("sub/data.bin", 0644);
    src.AddLink("sub/link", "first-target", At(UtcTime(2020, 1, 1)));
    const std::vector<std::string> lines = {"sub/data.bin", "sub/link"};
    // The second export only means something if the first one copied both lines, hence ASSERT.
    ASSERT_EQ(ExportPatch(src.Root(), dst.Root(), lines).copied, 2u);

    ::unlink(src.Path("sub/data.bin").c_str());
    ::unlink(src.Path("sub/link").c_str());
    src.AddFile("sub/data.bin", At(UtcTime(2024, 6, 1, 10, 0, 0)), "second");
    // 0600 differs from the first copy's 0644, so the replacing copy must take the new mode and
    // not keep the old one.
    src.Chmod("sub/data.bin", 0600);
    src.AddLink("sub/link", "second-target", At(UtcTime(2024, 6, 1)));
    const TExportOutcome outcome = ExportPatch(src.Root(), dst.Root(), lines);

    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(outcome.copied, 2u);
    EXPECT_EQ(ReadWholeFile(dst.Path("sub/data.bin")), "second");
    EXPECT_EQ(StatOf(dst.Path("sub/data.bin")).st_mode & 07777, 0600u);
    EXPECT_EQ(StatOf(dst.Path("sub/data.bin")).st_mtim.tv_sec, UtcTime(2024, 6, 1, 10, 0, 0));
    EXPECT_EQ(ReadLink(dst.Path("sub/link")), "second-target");
    // Only the two names: replacing left neither a temporary nor the old copy under another name.
    EXPECT_EQ(ListFolder(dst.Path("sub")), (std::vector<std::string>{"data.bin", "link"}));
}

TEST(ExportPatch, LinksAreRecreatedWithTheirTargets) {
    TTempTree src({{"target.txt", At(UtcTime(2020, 1, 1)), "the target"}, {"folder/inside.txt"}}),
        dst;
    src.AddLink("to-file", "target.txt", At(UtcTime(2021, 1, 1)));
    // The relative target is kept byte for byte, and deep is created only as the link's parent.
    src.AddLink("deep/to-folder", "../folder", At(UtcTime(2021, 1, 1)));
    // A dangling link still copies, since only the text of its target is recreated.
    src.AddLink("dangling", "no/such/thing", At(UtcTime(2021, 1, 1)));
    const TExportOutcome outcome =
        ExportPatch(src.Root(), dst.Root(), {"to-file", "deep/to-folder", "dangling"});
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(outcome.copied, 3u);
    EXPECT_EQ(ReadLink(dst.Path("to-file")), "target.txt");
    EXPECT_EQ(ReadLink(dst.Path("deep/to-folder")), "../folder");
    EXPECT_EQ(ReadLink(dst.Path("dangling")), "no/such/thing");
    EXPECT_FALSE(Exists(dst.Path("target.txt"))) << "the link's target is not copied";
    EXPECT_FALSE(Exists(dst.Path("folder")));
}

// Installed as ExportHooks().linkTimes: it ignores its arguments, sets errno to EOPNOTSUPP and
// returns -1 on every call.
int NoLinkTimes(int /*folder*/, const char* /*name*/, const struct timespec* /*times*/) {
    errno = EOPNOTSUPP;
    return -1;
}

// A link whose copy cannot be given the link's own time fails its line, as a file in that case
// does, and leaves nothing behind; the other lines copy.
TEST(ExportPatch, ALinkWhoseTimeCannotBeSetFailsItsLine) {
    TTempTree src({{"file.txt", At(UtcTime(2020, 1, 1)), "data"}}), dst;
    src.AddLink("link", "file.txt", At(UtcTime(2021, 1, 1)));
    // The hook is reset right after the export so no later test sees it.
    ExportHooks().linkTimes = &NoLinkTimes;
    const TExportOutcome outcome = ExportPatch(src.Root(), dst.Root(), {"link", "file.txt"});
    ExportHooks() = {};
    EXPECT_EQ(Failures(outcome), (std::vector<TFailure>{{0, "link", TCopyFailure::NotWritable}}));
    // The failure carries the hook's errno; an empty list yields 0, so the check fails instead of
    // reading past the end.
    EXPECT_EQ(outcome.failures.empty() ? 0 : outcome.failures[0].error, EOPNOTSUPP);
    EXPECT_EQ(outcome.copied, 1u);
    // Only file.txt: the link whose time could not be set left no entry, temporary or final.
    EXPECT_EQ(ListFolder(dst.Root()), std::vector<std::string>{"file.txt"});
}

TEST(ExportPatch, FolderInTheWayIsReportedAndTheLineAfterStillCopies) {
    TTempTree src({{"blocker/x.txt"}, {"taken.txt"}, {"fine.txt"}});
    // blocker is a file where the first line needs a folder, and taken.txt is a folder where the
    // second line needs a file.
    TTempTree dst({{"blocker", At(UtcTime(2000, 1, 1)), "a file, not a folder"}, {"taken.txt/"}});
    const TExportOutcome outcome =
        ExportPatch(src.Root(), dst.Root(), {"blocker/x.txt", "taken.txt", "fine.txt"});
    const auto failures = Failures(outcome);
    EXPECT_EQ(failures, (std::vector<TFailure>{{0, "blocker/x.txt", TCopyFailure::FolderNotCreated},
                                               {1, "taken.txt", TCopyFailure::NotWritable}}));
    // Each failure carries a nonzero errno, whichever one it is.
    for (const auto& f : outcome.failures) EXPECT_NE(f.error, 0) << f.name;
    EXPECT_EQ(outcome.copied, 1u);
    // The file in the way is kept, not replaced by a folder.
    EXPECT_EQ(ReadWholeFile(dst.Path("blocker")), "a file, not a folder");
    EXPECT_TRUE(IsFolder(dst.Path("taken.txt")));
    EXPECT_EQ(ListFolder(dst.Root()),
              (std::vector<std::string>{"blocker", "fine.txt", "taken.txt"}));
    // Nothing was written inside the folder that stood in the way.
    EXPECT_TRUE(ListFolder(dst.Path("taken.txt")).empty());
}

// Lines act in their order, as if each were done before the next began, however the export
// batches them: each row's list is exported at once and, into a second destination, one line at a
// time; the two outcomes and the two destinations must agree.
struct TOrderCase {
    const char* label;
    // The lines, exported once all in one call and once one line per call.
    std::vector<std::string> lines;
};

// Prints the case by its label in gtest messages.
std::ostream& operator<<(std::ostream& out, const TOrderCase& c) {
    return out << c.label;
}

class ExportOrderTest : public ::testing::TestWithParam<TOrderCase> {};

TEST_P(ExportOrderTest, ALineActsAsIfTheLinesBeforeItWereDone) {
    const std::vector<std::string>& lines = GetParam().lines;
    TTempTree src({{"a.txt", At(UtcTime(2024, 1, 1)), "a"},
                   {"ro.txt", At(UtcTime(2024, 1, 1)), "ro"},
                   {"d/x", At(UtcTime(2024, 1, 1)), "x"}});
    // ro.txt is read-only in the source, so its copy is read-only too, and a later line naming it
    // meets a read-only target.
    src.Chmod("ro.txt", 0444);
    TTempTree together, oneByOne;
    // together gets the whole list in one call; the reference is built in oneByOne below.
    const TExportOutcome outcome = ExportPatch(src.Root(), together.Root(), lines);

    std::vector<TFailure> expected;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // One call per line into the same destination, so each call sees the results of every
        // earlier one.
        const TExportOutcome alone = ExportPatch(src.Root(), oneByOne.Root(), {lines[i]});
        copied += alone.copied;
        // Each single-line outcome numbers its failure 0, so it is renumbered here with the line's
        // index i.
        for (const auto& [line, name, reason] : Failures(alone))
            expected.emplace_back(i, name, reason);
    }
    EXPECT_EQ(Failures(outcome), expected) << Describe(outcome);
    EXPECT_EQ(outcome.copied, copied);
    // Compared by name: the two destinations were made in different orders, and a file system
    // may list a folder in the order it was filled (tmpfs does, newest first).
    std::vector<std::string> files = ListFiles(oneByOne.Root());
    std::vector<std::string> exported = ListFiles(together.Root());
    std::sort(files.begin(), files.end());
    std::sort(exported.begin(), exported.end());
    // ASSERT, because the loop below reads each listed name from both trees.
    ASSERT_EQ(exported, files);
    for (const std::string& file : files) {
        EXPECT_EQ(ReadWholeFile(together.Path(file)), ReadWholeFile(oneByOne.Path(file))) << file;
        // The whole st_mode also compares the type, so a file and a folder of the same name would
        // differ.
        EXPECT_EQ(StatOf(together.Path(file)).st_mode, StatOf(oneByOne.Path(file)).st_mode) << file;
    }
    // The first line always names a file that copies.
    EXPECT_GE(outcome.copied, 1u);
}

// The rows spell one file several ways (a leading slash, ./, a doubled slash), use a file's name
// as a folder, or the reverse; the expected outcome is whatever the one-by-one run gives, not
// fixed here.
INSTANTIATE_TEST_SUITE_P(
    Lists, ExportOrderTest,
    ::testing::Values(TOrderCase{"FileThenAPathBelowIt", {"a.txt", "a.txt/x"}},
                      TOrderCase{"FileSpelledThreeWaysThenBelowIt",
                                 {"/a.txt", "./a.txt", "a.txt", "a.txt//x", "d/x"}},
                      TOrderCase{"FileThenItsNameAsAFolder", {"a.txt", "d/x", "./a.txt/"}},
                      TOrderCase{"ReadOnlyFileTwice", {"ro.txt", "d/x", "ro.txt"}},
                      TOrderCase{"FolderFirstThenAFileOfItsName", {"d/x", "d"}}),
    [](const auto& row) { return std::string(row.param.label); });

// Resolving the lines' folders is done one way where openat2 exists and another where it does not;
// both must keep every line inside its two folders.
class ExportLinkTest : public ::testing::TestWithParam<bool> {
  protected:
    // false forces the component-by-component resolution; TearDown puts openat2 back so later
    // tests use the default.
    void SetUp() override { UseOpenat2ForTests(GetParam()); }
    void TearDown() override { UseOpenat2ForTests(true); }
};

TEST_P(ExportLinkTest, NoLineReadsOrWritesThroughALinkedFolder) {
    TTempTree base({{"outside/secret.txt", At(UtcTime(2020, 1, 1)), "outside"},
                    {"src/real/ok.txt", At(UtcTime(2024, 1, 1)), "ok"},
                    {"src/real/target.txt", At(UtcTime(2024, 1, 1)), "new target"},
                    {"src/a/b.txt", At(UtcTime(2024, 1, 1)), "b"},
                    {"src/c/d/new.txt", At(UtcTime(2024, 1, 1)), "new"},
                    {"dst/c/"}});
    const std::string outside = base.Path("outside");
    // src/e is a source folder that is an absolute link to outside.
    base.AddLink("src/e", outside, At(UtcTime(2024, 1, 1)));
    // src/deep/rel climbs two levels through a relative link to reach outside.
    base.AddLink("src/deep/rel", "../../outside", At(UtcTime(2024, 1, 1)));
    // A link as a line's last component: copied as a link, its target never touched.
    base.AddLink("src/real/link", outside + "/secret.txt", At(UtcTime(2024, 1, 1)));
    // dst/a links outside, so a/b.txt and a/ would write there if the link were followed.
    base.AddLink("dst/a", outside, At(UtcTime(2024, 1, 1)));
    // Only the last folder component of c/d/new.txt is a link; c itself is a real folder.
    base.AddLink("dst/c/d", "../../outside", At(UtcTime(2024, 1, 1)));
    // A link already standing at a target, pointing at secret.txt, which must not be written
    // through.
    base.AddLink("dst/real/target.txt", outside + "/secret.txt", At(UtcTime(2024, 1, 1)));
    const std::vector<std::string> lines = {
        "e/secret.txt",  // a source folder that links outside
        "deep/rel/secret.txt",
        "a/b.txt",  // a destination folder that links outside
        "c/d/new.txt",
        "a/",
        "real/ok.txt",
        "real/link",        // a link as the last component is copied as a link
        "real/target.txt",  // a link at the target is replaced, not written through
    };
    const TExportOutcome outcome = ExportPatch(base.Path("src"), base.Path("dst"), lines);

    EXPECT_EQ(Failures(outcome), (std::vector<TFailure>{{0, lines[0], TCopyFailure::ThroughLink},
                                                        {1, lines[1], TCopyFailure::ThroughLink},
                                                        {2, lines[2], TCopyFailure::ThroughLink},
                                                        {3, lines[3], TCopyFailure::ThroughLink},
                                                        {4, lines[4], TCopyFailure::ThroughLink}}))
        << Describe(outcome);
    // Only real/ok.txt, real/link and real/target.txt copy.
    EXPECT_EQ(outcome.copied, 3u);
    // outside still holds only secret.txt with its old contents: nothing was created or written
    // there.
    EXPECT_EQ(ListFolder(outside), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(ReadWholeFile(outside + "/secret.txt"), "outside");
    // a and c are still there as before, and real was created by the copied lines.
    EXPECT_EQ(ListFolder(base.Path("dst")), (std::vector<std::string>{"a", "c", "real"}));
    EXPECT_EQ(ListFolder(base.Path("dst/real")),
              (std::vector<std::string>{"link", "ok.txt", "target.txt"}));
    EXPECT_EQ(ReadLink(base.Path("dst/real/link")), outside + "/secret.txt");
    EXPECT_EQ(ReadWholeFile(base.Path("dst/real/target.txt")), "new target");
    // The link at the target was replaced by a regular file rather than followed.
    EXPECT_TRUE(S_ISREG(StatOf(base.Path("dst/real/target.txt")).st_mode));
}

INSTANTIATE_TEST_SUITE_P(Resolution, ExportLinkTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             // true gives the instance name Openat2, false gives
                             // ComponentByComponent.
                             return std::string(p.param ? "Openat2" : "ComponentByComponent");
                         });

// The temporary file beside a target of 4,094 bytes has a path longer than PATH_MAX, which only
// calls relative to the folder can reach.
TEST(ExportPatch, TargetPathsNearPathMaxExport) {
    TTempTree src, dst;
    // Equal root lengths let one line reach the same total length below either root.
    ASSERT_EQ(src.Root().size(), dst.Root().size());
    // The line alone: 4094 minus the root and the slash that joins them.
    const std::size_t lineSize = 4094 - dst.Root().size() - 1;
    std::string line;
    while (lineSize - line.size() > 250) line += std::string(200, 'd') + "/";
    // With a 20-byte root, lineSize is 4073; twenty 201-byte folders take 4020, leaving 53, so 51
    // 'e' characters and "/f" fill it exactly.
    line += std::string(lineSize - line.size() - 2, 'e') + "/f";
    // ASSERT, so a wrongly built line stops the test instead of proving nothing.
    ASSERT_EQ((dst.Root() + "/" + line).size(), 4094u);
    src.AddFile(line, At(UtcTime(2024, 1, 1)), "deep");

    const TExportOutcome outcome = ExportPatch(src.Root(), dst.Root(), {line});
    EXPECT_TRUE(outcome.failures.empty()) << Describe(outcome);
    EXPECT_EQ(outcome.copied, 1u);
    EXPECT_EQ(ReadWholeFile(dst.Path(line)), "deep");
    EXPECT_EQ(StatOf(dst.Path(line)).st_mtim.tv_sec, UtcTime(2024, 1, 1));
}

TEST(ExportPatch, LinesHoldingANulByteAreRefusedAndCreateNothing) {
    TTempTree src({{"a.txt"}, {"new/b.txt"}, {"ok.txt"}}), dst;
    // A length given to std::string keeps the embedded NUL, where a plain literal would end at it.
    const std::vector<std::string> lines = {std::string("a.txt\0junk", 10),
                                            std::string("new\0/b.txt", 10), "ok.txt"};
    const TExportOutcome outcome = ExportPatch(src.Root(), dst.Root(), lines);
    EXPECT_EQ(Failures(outcome), (std::vector<TFailure>{{0, lines[0], TCopyFailure::InvalidName},
                                                        {1, lines[1], TCopyFailure::InvalidName}}));
    EXPECT_EQ(outcome.copied, 1u);
    // Neither a.txt nor new was created: no line was cut short at its NUL.
    EXPECT_EQ(ListFolder(dst.Root()), std::vector<std::string>{"ok.txt"});
}

// An empty destination must not be taken for the file system's root. The child runs as "nobody",
// so that an export that does write below "/" fails there instead of writing.
TEST(ExportPatch, EmptyDestinationIsRefusedBeforeAnything) {
    TTempTree src({{"kestrune-empty-destination.txt"}});
    const std::string& from = src.Root();
    // The lambda's string comes back as child.output; exited and signal tell how the child ended.
    const auto child = test::RunInChild([&]() -> std::string {
        // A child that cannot drop privileges reports SKIP and the reason instead of exporting
        // with them.
        if (const std::string why = test::DropPrivileges(); !why.empty()) return "SKIP " + why;
        const TExportOutcome outcome = ExportPatch(from, "", {"kestrune-empty-destination.txt"});
        // The outcome is flattened to text, since only the output string comes back from the
        // child.
        return std::string("error=") + (outcome.error ? "CannotCreateDestination" : "none") +
               " copied=" + std::to_string(outcome.copied) +
               " failures=" + std::to_string(outcome.failures.size());
    });
    ASSERT_TRUE(child.exited) << "signal " << child.signal;
    // rfind at position 0 matches only a SKIP prefix.
    if (child.output.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << "cannot drop privileges: " << child.output;
    EXPECT_EQ(child.output, "error=CannotCreateDestination copied=0 failures=0");
    // This is the file an export below / would have made.
    EXPECT_FALSE(Exists("/kestrune-empty-destination.txt"));
}

// A relative destination is resolved against the working folder, which these tests move into a
// temporary tree and restore afterwards.
class RelativeDestinationTest : public ::testing::Test {
  protected:
    // Saves the working folder and moves into work_, so relative destinations resolve inside it.
    void SetUp() override {
        // A working folder longer than PATH_MAX makes getcwd return null, and the ASSERT stops the
        // test.
        char buffer[PATH_MAX];
        ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
        saved_ = buffer;
        ASSERT_EQ(::chdir(work_.Root().c_str()), 0);
    }
    void TearDown() override { EXPECT_EQ(::chdir(saved_.c_str()), 0); }

    TTempTree src_{
        {{"a.txt", At(UtcTime(2020, 1, 1)), "a"}, {"sub/b.txt", At(UtcTime(2020, 1, 1)), "b"}}};
    // Existing/ is the only folder in work_, so Existing/New has an existing first folder while
    // every Out form does not.
    TTempTree work_{{{"Existing/"}}};
    std::string saved_;
};

class MissingRelativeDestinationTest : public RelativeDestinationTest,
                                       public ::testing::WithParamInterface<const char*> {};

// Each parameter has the missing first folder Out; the export must stop with
// CannotCreateDestination before copying or creating anything.
TEST_P(MissingRelativeDestinationTest, StopsTheExportBeforeAnything) {
    const TExportOutcome outcome = ExportPatch(src_.Root(), GetParam(), {"a.txt", "sub/b.txt"});
    ASSERT_TRUE(outcome.error.has_value()) << outcome.copied << " copied\n" << Describe(outcome);
    EXPECT_EQ(*outcome.error, TExportError::CannotCreateDestination);
    EXPECT_EQ(outcome.copied, 0u);
    EXPECT_TRUE(outcome.failures.empty());
    // work_ still holds only Existing, and Existing is still empty.
    EXPECT_EQ(ListFolder(work_.Root()), std::vector<std::string>{"Existing"});
    EXPECT_TRUE(ListFolder(work_.Path("Existing")).empty());
}

// Slashes become underscores, since gtest allows only letters, digits and underscores in parameter
// names.
INSTANTIATE_TEST_SUITE_P(Destinations, MissingRelativeDestinationTest,
                         ::testing::Values("Out", "Out/", "Out/sub", "Out/sub/"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             std::string label = p.param;
                             for (char& c : label) {
                                 if (c == '/') c = '_';
                             }
                             return label;
                         });

// One existing first folder is enough: New and sub below it are created by the export.
TEST_F(RelativeDestinationTest, ExistingFirstFolderWorks) {
    const TExportOutcome outcome = ExportPatch(src_.Root(), "Existing/New", {"a.txt", "sub/b.txt"});
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_TRUE(outcome.failures.empty()) << Describe(outcome);
    EXPECT_EQ(outcome.copied, 2u);
    EXPECT_EQ(ReadWholeFile(work_.Path("Existing/New/a.txt")), "a");
    EXPECT_EQ(ReadWholeFile(work_.Path("Existing/New/sub/b.txt")), "b");
}

// Opening a FIFO for reading blocks until a writer comes; the export must not open one. The child
// is killed by an alarm if it does.
TEST(ExportPatch, SpecialFilesAndFoldersAreNotCopiedAndNothingBlocks) {
    TTempTree src({{"folder/inside.txt"}, {"after.txt"}}), dst;
    // A named pipe in the source; opening it for reading would block with no writer.
    src.AddFifo("pipe", At(UtcTime(2020, 1, 1)));
    const std::string &from = src.Root(), &to = dst.Root();
    // The second argument, 10, bounds how long the child may run before the alarm ends it.
    const auto child = test::RunInChild(
        [&] {
            // folder has no trailing slash, so it is a file line and fails as NotRegularFile
            // instead of being created.
            return FormatOutcome(ExportPatch(from, to, {"pipe", "folder", "after.txt"}));
        },
        10);
    ASSERT_TRUE(child.exited) << "export blocked or crashed: signal " << child.signal;
    EXPECT_EQ(ParseFailures(child.output),
              (std::vector<TFailure>{{0, "pipe", TCopyFailure::NotRegularFile},
                                     {1, "folder", TCopyFailure::NotRegularFile}}));
    EXPECT_EQ(ListFolder(dst.Root()), std::vector<std::string>{"after.txt"});
}

// A file-size limit makes the write fail part-way, as a full disk would.
TEST(ExportPatch, FailedCopyLeavesNoPartialFileAndKeepsTheOldTarget) {
    TTempTree src, dst;
    // 1 MiB is well over the 64 KiB limit set in the child, and so is fresh.bin.
    src.AddFile("sub/big.bin", At(UtcTime(2024, 1, 1)), Pattern(1u << 20));
    src.AddFile("sub/fresh.bin", At(UtcTime(2024, 1, 1)), Pattern(1u << 20));
    src.AddFile("sub/small.txt", At(UtcTime(2024, 1, 1)), "small enough");
    // big.bin has an old target that must survive the failed copy with its contents and time.
    dst.AddFile("sub/big.bin", At(UtcTime(2000, 1, 1)), "old small target");
    const std::string from = src.Root(), to = dst.Root();
    const auto child = test::RunInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits of 64 KiB: both 1 MiB copies fail, small.txt fits.
        const rlimit limit{rlim_t{64} * 1024, rlim_t{64} * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
        return FormatOutcome(
            ExportPatch(from, to, {"sub/big.bin", "sub/fresh.bin", "sub/small.txt"}));
    });
    ASSERT_TRUE(child.exited) << "signal " << child.signal;
    std::vector<int> errors;
    EXPECT_EQ(ParseFailures(child.output, &errors),
              (std::vector<TFailure>{{0, "sub/big.bin", TCopyFailure::NotWritable},
                                     {1, "sub/fresh.bin", TCopyFailure::NotWritable}}))
        << child.output;
    // EFBIG for both shows the failures came from the size limit and not from elsewhere.
    EXPECT_EQ(errors, (std::vector<int>{EFBIG, EFBIG}));
    EXPECT_EQ(ReadWholeFile(dst.Path("sub/big.bin")), "old small target");
    EXPECT_EQ(StatOf(dst.Path("sub/big.bin")).st_mtim.tv_sec, UtcTime(2000, 1, 1));
    EXPECT_EQ(ReadWholeFile(dst.Path("sub/small.txt")), "small enough");
    // fresh.bin, whose copy failed with no old target, left nothing behind.
    EXPECT_EQ(ListFolder(dst.Path("sub")), (std::vector<std::string>{"big.bin", "small.txt"}))
        << "a temporary file was left behind";
}

// Root reads and writes whatever the permission bits say, so this runs as "nobody" in a child.
TEST(ExportPatch, PermissionFailuresAreReportedWithTheirReasons) {
    TTempTree src({{"secret.txt", At(UtcTime(2020, 1, 1)), "secret"},
                   {"closed/x.txt"},
                   {"shut/sub/y.txt"},
                   {"open.txt", At(UtcTime(2020, 1, 1)), "open"}});
    TTempTree dst({{"closed/"}, {"shut/"}});
    // Mode 0 makes secret.txt unreadable once the child runs as nobody.
    src.Chmod("secret.txt", 0);
    // The destination root is opened to everyone so nobody can create open.txt there.
    dst.Chmod("", 0777);
    // With 0555, closed cannot take the new file x.txt and shut cannot take the new folder sub.
    dst.Chmod("closed", 0555);
    dst.Chmod("shut", 0555);
    const std::string &from = src.Root(), &to = dst.Root();
    const auto child = test::RunInChild([&]() -> std::string {
        if (const std::string why = test::DropPrivileges(); !why.empty()) return "SKIP " + why;
        return FormatOutcome(
            ExportPatch(from, to, {"secret.txt", "closed/x.txt", "shut/sub/y.txt", "open.txt"}));
    });
    // Restored before the ASSERT below, so even an early return leaves both folders writable.
    dst.Chmod("closed", 0755);
    dst.Chmod("shut", 0755);
    ASSERT_TRUE(child.exited) << "signal " << child.signal;
    if (child.output.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << "cannot drop privileges: " << child.output;
    std::vector<int> errors;
    EXPECT_EQ(ParseFailures(child.output, &errors),
              (std::vector<TFailure>{{0, "secret.txt", TCopyFailure::Unreadable},
                                     {1, "closed/x.txt", TCopyFailure::NotWritable},
                                     {2, "shut/sub/y.txt", TCopyFailure::FolderNotCreated}}))
        << child.output;
    // Every reason comes with EACCES, whether reading, writing or making a folder failed.
    EXPECT_EQ(errors, (std::vector<int>{EACCES, EACCES, EACCES}));
    EXPECT_EQ(Sorted(ListFiles(dst.Root())), std::vector<std::string>{"open.txt"})
        << "a failed copy left a file behind";
    EXPECT_EQ(ReadWholeFile(dst.Path("open.txt")), "open");
}

struct TOwnerCase {
    // Used both as the source path and as the export's line.
    const char* name;
    uid_t uid;
    gid_t gid;
    // The source's bits, which a copy made as root must keep whole.
    mode_t mode;
    mode_t unprivilegedMode;  // of the copy that "nobody" makes
};

// Owners and groups as on a Debian root: a set-group-ID program of group shadow (42), a log of
// group adm (4), a set-user-ID one of another user; and files of "nobody" (65534), whose own
// copies keep their owner, and keep their group only where it is nobody's too.
constexpr TOwnerCase kOwnerCases[] = {
    {"sbin/chkpwd", 0, 42, 02755, 0755},           {"log/term.log", 0, 4, 0644, 0644},
    {"bin/other", 1234, 2345, 04755, 0755},        {"nobody/both", 65534, 65534, 06755, 06755},
    {"nobody/other-group", 65534, 0, 02755, 0755},
};

// As root a copy keeps its owner and group, links included, as cp -a and tar do, and its set-id
// bits with them. Where the owner or the group cannot be kept, as for "nobody", a set-id bit is
// not kept either: no copy is set-id to someone else.
TEST(ExportPatch, OwnerAndGroupAreKeptAsRootAndSetIdBitsOnlyWithThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other owners needs root";
    TTempTree src;
    std::vector<std::string> lines;
    for (const TOwnerCase& c : kOwnerCases) {
        src.AddFile(c.name, At(UtcTime(2024, 1, 1)), "program");
        // chown comes before Chmod, because on Linux a change of owner clears the set-id bits that
        // Chmod then sets.
        ASSERT_EQ(::chown(src.Path(c.name).c_str(), c.uid, c.gid), 0) << std::strerror(errno);
        src.Chmod(c.name, c.mode);
        lines.emplace_back(c.name);
    }
    src.AddLink("link", "sbin/chkpwd", At(UtcTime(2024, 1, 1)));
    // lchown changes the link itself, not sbin/chkpwd that it points at.
    ASSERT_EQ(::lchown(src.Path("link").c_str(), 1234, 2345), 0) << std::strerror(errno);

    TTempTree asRoot;
    // The list with link appended is built in place; lines, without the link, is reused below for
    // nobody.
    const TExportOutcome outcome = ExportPatch(src.Root(), asRoot.Root(), [&] {
        auto all = lines;
        all.emplace_back("link");
        return all;
    }());
    EXPECT_TRUE(outcome.failures.empty()) << Describe(outcome);
    for (const TOwnerCase& c : kOwnerCases) {
        const struct stat st = StatOf(asRoot.Path(c.name));
        EXPECT_EQ(st.st_uid, c.uid) << c.name;
        EXPECT_EQ(st.st_gid, c.gid) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    }
    // 1234 and 2345 differ from the target's owner and group, so these show the link's own were
    // set.
    EXPECT_EQ(StatOf(asRoot.Path("link")).st_uid, 1234u);
    EXPECT_EQ(StatOf(asRoot.Path("link")).st_gid, 2345u);

    TTempTree asNobody;
    // Opened to all so that nobody can create files in it.
    asNobody.Chmod("", 0777);
    const std::string from = src.Root(), to = asNobody.Root();
    const auto child = test::RunInChild([&]() -> std::string {
        if (const std::string why = test::DropPrivileges(); !why.empty()) return "SKIP " + why;
        return FormatOutcome(ExportPatch(from, to, lines));
    });
    ASSERT_TRUE(child.exited) << "signal " << child.signal;
    if (child.output.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << "cannot drop privileges: " << child.output;
    // Empty output: no line failed, even those whose owner nobody cannot keep.
    EXPECT_EQ(child.output, "");
    for (const TOwnerCase& c : kOwnerCases) {
        const struct stat st = StatOf(asNobody.Path(c.name));
        // The copies belong to the copier, 65534, whatever the source belonged to.
        EXPECT_EQ(st.st_uid, 65534u) << c.name;
        EXPECT_EQ(st.st_gid, 65534u) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.unprivilegedMode) << c.name;
    }
}

// Gives `folder` the default ACL u::rwx, g::r-x, o::---, in the kernel's own form of one (a
// version, then a tag, the permissions and an id for each entry), so that no tool is needed.
bool SetNarrowDefaultAcl(const std::string& folder) {
    struct TEntry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    // All bits set, the id given to every entry here, as none names a particular user or group.
    constexpr std::uint32_t kNoId = ~0u;
    const struct {
        std::uint32_t version;
        TEntry entries[3];
    } acl = {2, {{0x01, 7, kNoId}, {0x04, 5, kNoId}, {0x20, 0, kNoId}}};
    // Returns false with errno set where the file system refuses default ACLs; the caller prints
    // strerror and leaves that row out.
    return ::setxattr(folder.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) == 0;
}

struct TMadeCase {
    const char* label;
    // The umask the child sets before it exports.
    mode_t umask;
    bool defaultAcl;   // the destination hands its new files and folders SetNarrowDefaultAcl's
    bool groupFolder;  // the destination is set-group-ID and of group 42 (root only)
};

// A copy is made with its source's permission bits, which the umask, a folder's default ACL or a
// set-group-ID folder may change as it is made; it ends with its source's bits, and as root its
// group, whatever it was made with.
TEST(ExportPatch, CopiesEndWithTheirSourcesModeWhateverTheyWereMadeWith) {
    // Seven modes, several with bits that a 022 or 077 umask would clear.
    const mode_t modes[] = {0644, 0755, 0666, 0600, 0444, 0700, 0640};
    TTempTree src;
    std::vector<std::string> lines;
    for (const mode_t mode : modes) {
        // Each mode at the top and in sub, so copies into a folder the export creates are checked
        // too.
        for (const char* folder : {"", "sub/"}) {
            lines.push_back(std::string(folder) + "m" + std::to_string(mode));
            src.AddFile(lines.back(), At(UtcTime(2024, 1, 1)), "data");
            src.Chmod(lines.back(), mode);
        }
    }
    const TMadeCase cases[] = {
        {"umask 022", 022, false, false},
        {"umask 077", 077, false, false},
        {"umask 0", 0, false, false},
        {"default ACL", 022, true, false},
        {"set-group-ID folder of another group", 022, false, true},
    };
    for (const TMadeCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Rows that are skipped leave the others running; SCOPED_TRACE tags each failure with its
        // row's label.
        if (c.groupFolder && ::geteuid() != 0) continue;  // a group of another's needs root
        TTempTree dst;
        if (c.defaultAcl && !SetNarrowDefaultAcl(dst.Root())) {
            std::cout << "no default ACL here (" << std::strerror(errno) << "): row left out\n";
            continue;
        }
        if (c.groupFolder) {
            // A uid of -1 leaves the owner unchanged; only the group becomes 42.
            ASSERT_EQ(::chown(dst.Root().c_str(), static_cast<uid_t>(-1), 42), 0);
            // Set-group-ID so new entries take the folder's group, and writable by all.
            dst.Chmod("", 02777);
        }
        const std::string& from = src.Root();
        const std::string& to = dst.Root();
        // The umask is set in the child only, so the test process keeps its own.
        const auto child = test::RunInChild([&]() -> std::string {
            ::umask(c.umask);
            return FormatOutcome(ExportPatch(from, to, lines));
        });
        ASSERT_TRUE(child.exited) << "signal " << child.signal;
        EXPECT_EQ(child.output, "");
        for (const std::string& line : lines) {
            const struct stat a = StatOf(src.Path(line)), b = StatOf(dst.Path(line));
            EXPECT_EQ(b.st_mode & 07777, a.st_mode & 07777) << line;
            // Only root can keep a group it is not a member of, so the group is checked only then.
            if (::geteuid() == 0) {
                EXPECT_EQ(b.st_gid, a.st_gid) << line;
            }
        }
    }
}

}  // namespace
}  // namespace kestrune
