// The command line as a user runs it: the real program in a child process, on real folders.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramRun.h"
#include "TempTree.h"

namespace kestrune {
namespace {

using test::At;
using test::HaveTool;
using test::Lines;
using test::Options;
using test::ProgramForAnyone;
using test::RunProgram;
using test::Shell;
using test::Split;
using test::TChild;
using test::TChildOptions;
using test::TEnv;
using test::TRun;
using test::UtcTime;

const std::timespec kBefore = At(UtcTime(2024, 3, 15, 12, 0, 0));
const std::timespec kAfter = At(UtcTime(2024, 6, 1, 8, 30, 0));

// The names of `tree`'s files that are in `wanted`, in walk order.
std::vector<std::string> InWalkOrder(const test::TTempTree& tree,
                                     const std::set<std::string>& wanted) {
    std::vector<std::string> out;
    for (const std::string& name : test::ListFiles(tree.Root()))
        if (wanted.count(name)) out.push_back(name);
    return out;
}

TEST(CommandLineTest, SnapshotThenChangesListsWhatThePatchDidInWalkOrder) {
    test::TTempTree tree({{"keep.txt", kBefore},
                          {"data/changed.dat", kBefore},
                          {"data/gone.dat", kBefore},
                          {"data/Case.txt", kBefore}});
    tree.AddFolder("data/empty");
    const test::TTempTree work;
    const std::string snap = work.Path("before.mtree");
    const TRun saved = RunProgram({"snapshot", tree.Root(), "-o", snap});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, "");
    EXPECT_EQ(saved.err, "");  // no progress line: standard error is not a terminal
    EXPECT_EQ(RunProgram({"snapshot", tree.Root()}).out, test::ReadWholeFile(snap).value_or("?"));

    tree.SetTime("data/changed.dat", kAfter);
    tree.Add({{"data/new.dat", kAfter}, {"new dir/x y", kAfter}});
    ASSERT_EQ(::unlink(tree.Path("data/gone.dat").c_str()), 0);
    ASSERT_EQ(::rename(tree.Path("data/Case.txt").c_str(), tree.Path("data/CASE.TXT").c_str()), 0);
    ASSERT_EQ(::rmdir(tree.Path("data/empty").c_str()), 0);
    tree.AddFolder("new dir/nothing in it");

    const TRun changes = RunProgram({"changes", snap, tree.Root()});
    EXPECT_EQ(changes.status, 0) << changes.err;
    EXPECT_EQ(test::Sorted(Split(changes.out, '\n')),
              (std::vector<std::string>{"data/changed.dat", "data/new.dat",
                                        "new dir/nothing in it/", "new dir/x y"}))
        << changes.out;
    std::vector<std::string> files = Split(changes.out, '\n');
    std::erase_if(files, [](const std::string& name) { return name.ends_with('/'); });
    EXPECT_EQ(files, InWalkOrder(tree, {"data/changed.dat", "data/new.dat", "new dir/x y"}));

    const std::string list = work.Path("changed.list");
    EXPECT_EQ(RunProgram({"changes", "-o", list, snap, tree.Root()}).out, "");
    EXPECT_EQ(test::ReadWholeFile(list).value_or("?"), changes.out);

    // A case-only rename is a match, not a removal; a removed empty folder is named as a folder.
    const TRun removed = RunProgram({"changes", "--removed", snap, tree.Root()});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(test::Sorted(Split(removed.out, '\n')),
              (std::vector<std::string>{"data/empty/", "data/gone.dat"}));

    // The file names the tree it was taken of; without a folder, that one is compared.
    EXPECT_NE(test::ReadWholeFile(snap).value_or("").find("\n#\t   tree: " + tree.Root() + "\n"),
              std::string::npos);
    const TRun recorded = RunProgram({"changes", snap});
    EXPECT_EQ(recorded.out, changes.out);
    EXPECT_EQ(recorded.err, "Kestrune: " + snap + ": comparing with the folder it was taken of, " +
                                tree.Root() + "\n");
}

TEST(CommandLineTest, NamesThatCannotStandAsALineAreReportedOrListedWithNull) {
    test::TTempTree tree({{"base", kBefore}});
    const test::TTempTree work;
    const std::string snap = work.Path("s");
    ASSERT_EQ(RunProgram({"snapshot", tree.Root(), "-o", snap}).status, 0);
    tree.Add({{"two\nlines", kAfter}, {"plain", kAfter}, {"bad\xff", kAfter}});

    const TRun lines = RunProgram({"changes", snap, tree.Root()});
    EXPECT_EQ(lines.status, 1);
    EXPECT_EQ(lines.out, "plain\n");
    EXPECT_NE(lines.err.find("Kestrune: two\\nlines: not listed"), std::string::npos) << lines.err;
    EXPECT_NE(lines.err.find("Kestrune: bad\\377: not listed"), std::string::npos) << lines.err;

    const TRun null = RunProgram({"changes", "-0", snap, tree.Root()});
    EXPECT_EQ(null.status, 0) << null.err;
    EXPECT_EQ(Split(null.out, '\0'), InWalkOrder(tree, {"two\nlines", "plain", "bad\xff"}));
}

TEST(CommandLineTest, ListsComposeWithTarAndWithTheProgramsOwnExport) {
    if (!HaveTool("tar")) GTEST_SKIP() << "GNU tar is not installed";
    test::TTempTree tree({{"old.txt", kBefore}, {"Данные/карта.dat", kBefore}});
    const test::TTempTree work;
    const std::string snap = work.Path("s");
    ASSERT_EQ(RunProgram({"snapshot", tree.Root(), "-o", snap}).status, 0);
    tree.SetTime("Данные/карта.dat", kAfter);
    tree.Add({{"new dir/a b.txt", kAfter, "x"}, {"line\nbreak", kAfter}, {"-dash", kAfter}});
    const std::set<std::string> changed = {"Данные/карта.dat", "new dir/a b.txt", "line\nbreak",
                                           "-dash"};

    const std::string root = "'" + tree.Root() + "'";
    const TRun tar = Shell("\"$K\" changes '" + snap + "' " + root + " -0 | tar --null -C " + root +
                               " -T - -cf patch.tar && mkdir out && tar -xf patch.tar -C out",
                           work.Root());
    ASSERT_EQ(tar.status, 0) << tar.err;
    EXPECT_EQ(test::Sorted(test::ListFiles(work.Path("out"))),
              std::vector<std::string>(changed.begin(), changed.end()));

    const TRun copied = Shell("\"$K\" changes '" + snap + "' " + root + " -0 | \"$K\" export " +
                                  root + " '" + work.Path("dest") + "' - -0",
                              work.Root());
    ASSERT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(test::Sorted(test::ListFiles(work.Path("dest"))),
              std::vector<std::string>(changed.begin(), changed.end()));
    EXPECT_EQ(test::ReadWholeFile(work.Path("dest/new dir/a b.txt")), "x");
}

TEST(CommandLineTest, SnapshotFilesWorkWithMtreeAndBsdtarBothWays) {
    if (!HaveTool("mtree") || !HaveTool("bsdtar"))
        GTEST_SKIP() << "mtree (mtree-netbsd) or bsdtar (libarchive-tools) is not installed";
    test::TTempTree tree({{"a b.txt", At(UtcTime(2024, 1, 2, 3, 4, 5), 5)},
                          {"Данные/Жук#1.dat", kBefore},
                          {"glob/q*?[x].txt", At(UtcTime(1969, 12, 31, 23, 59, 58), 500000000)},
                          {"glob/deeper/still/f", kBefore},
                          {"back\\slash", kBefore}});
    tree.AddLink("glob/link", "../a b.txt", kBefore);
    tree.AddFifo("fifo", kBefore);
    tree.AddFolder("empty/deeper");
    tree.AddFolder("Данные/пусто");
    const test::TTempTree work;
    const std::string snap = work.Path("s.mtree");
    ASSERT_EQ(RunProgram({"snapshot", tree.Root(), "-o", snap}).status, 0);

    // Silent on the unchanged tree, its empty folders included.
    const std::string verify = "mtree -f '" + snap + "' -p '" + tree.Root() + "'";
    const TRun same = Shell(verify);
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_EQ(same.out + same.err, "");

    // Both tools read the digests: bsdtar without a warning, mtree checks them.
    const std::string digested = work.Path("d.mtree");
    ASSERT_EQ(RunProgram({"snapshot", tree.Root(), "--digest", "-o", digested}).status, 0);
    const TRun digestsListed = Shell("bsdtar -tf '" + digested + "' >/dev/null");
    EXPECT_EQ(digestsListed.status, 0) << digestsListed.err;
    EXPECT_EQ(digestsListed.err, "");
    const std::string verifyDigests = "mtree -f '" + digested + "' -p '" + tree.Root() + "'";
    const TRun sameDigests = Shell(verifyDigests);
    EXPECT_EQ(sameDigests.out + sameDigests.err, "");
    tree.AddFile("a b.txt", At(UtcTime(2024, 1, 2, 3, 4, 5), 5), "X");
    const TRun rewritten = Shell(verifyDigests);
    EXPECT_NE(rewritten.status, 0);
    EXPECT_NE(rewritten.out.find("a b.txt"), std::string::npos) << rewritten.out;
    tree.AddFile("a b.txt", At(UtcTime(2024, 1, 2, 3, 4, 5), 5));
    tree.SetTime("glob/deeper/still/f", kAfter);
    const TRun restamped = Shell(verify);
    EXPECT_NE(restamped.status, 0);
    EXPECT_NE(restamped.out.find("glob/deeper/still/f"), std::string::npos) << restamped.out;
    tree.SetTime("glob/deeper/still/f", kBefore);

    // bsdtar lists the same names, folders besides; its listing doubles a backslash.
    const TRun listed = Shell("bsdtar -tf '" + snap + "'");
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::set<std::string> names;
    for (std::string line : Split(listed.out, '\n')) {
        for (std::size_t at = 0; (at = line.find("\\\\", at)) != std::string::npos; ++at)
            line.erase(at, 1);
        if (!test::IsFolder(tree.Path(line))) names.insert(line.substr(2));
    }
    const std::vector<std::string> files = test::ListFiles(tree.Root());
    EXPECT_EQ(names, std::set<std::string>(files.begin(), files.end()));

    // An mtree file that bsdtar writes loads as the tree's snapshot.
    const std::string written = work.Path("bsdtar.mtree");
    ASSERT_EQ(
        Shell("bsdtar --format=mtree -cf '" + written + "' -C '" + tree.Root() + "' .").status, 0);
    const TRun unchanged = RunProgram({"changes", written, tree.Root()});
    EXPECT_EQ(unchanged.status, 0) << unchanged.err;
    EXPECT_EQ(unchanged.out, "");
    tree.SetTime("Данные/Жук#1.dat", kAfter);
    EXPECT_EQ(RunProgram({"changes", written, tree.Root()}).out, "Данные/Жук#1.dat\n");
}

// The patches that keep a changed file's time and size, and those that re-stamp identical bytes:
// each rule lists what it can see, and only the content rule lists exactly what changed.
TEST(CommandLineTest, OldTimesRestoredByTarAndCpAreCaughtByTheContentRuleAlone) {
    if (!HaveTool("tar")) GTEST_SKIP() << "GNU tar is not installed";
    test::TTempTree tree({{"lib/a.js", kBefore, "version 1"},
                          {"lib/b.js", kBefore, "same bytes"},
                          {"lib/c.js", kBefore, "unchanged"},
                          {"package.json", kBefore, "{\"v\":1}"}});
    const test::TTempTree work;
    const std::string digested = work.Path("digested.mtree"), plain = work.Path("plain.mtree");
    ASSERT_EQ(RunProgram({"snapshot", "--digest", tree.Root(), "-o", digested}).status, 0);
    ASSERT_EQ(RunProgram({"snapshot", tree.Root(), "-o", plain}).status, 0);

    // A newer version whose archive dates a changed file as the old one and re-dates an
    // identical one, unpacked over the tree; a changed file copied over it with its old time.
    const test::TTempTree newer({{"lib/a.js", kBefore, "version 2"},
                                 {"lib/b.js", kAfter, "same bytes"},
                                 {"package.json", kBefore, "{\"v\":2}"}});
    const std::string root = "'" + tree.Root() + "'", source = "'" + newer.Root() + "'";
    const TRun patched = Shell("tar -cf new.tar -C " + source + " lib && tar -xf new.tar -C " +
                                   root + " && cp -p " + source + "/package.json " + root,
                               work.Root());
    ASSERT_EQ(patched.status, 0) << patched.err;

    const auto listed = [&](const std::vector<std::string>& args) {
        const TRun run = RunProgram(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return test::Sorted(Split(run.out, '\n'));
    };
    const std::vector<std::string> changed = {"lib/a.js", "package.json"};
    const std::vector<std::string> restamped = {"lib/b.js"};
    EXPECT_EQ(listed({"changes", digested, tree.Root()}), changed);  // content, by default
    EXPECT_EQ(listed({"changes", digested, tree.Root(), "--by", "time"}), restamped);
    EXPECT_EQ(listed({"changes", digested, tree.Root(), "--by", "stamp"}), restamped);
    EXPECT_EQ(listed({"changes", plain, tree.Root()}), restamped);  // time, by default

    TChildOptions list;
    list.input = "lib/a.js\npackage.json\n";
    ASSERT_EQ(RunProgram({"export", tree.Root(), work.Path("out")}, list).status, 0);
    EXPECT_EQ(test::Sorted(test::ListFiles(work.Path("out"))), changed);
    EXPECT_EQ(test::ReadWholeFile(work.Path("out/lib/a.js")), "version 2");
}

// The snapshot returns only once a write can no longer keep a time it recorded: a rewrite of the
// same size right after it exits is seen even by the two-second stamps.
TEST(CommandLineTest, ARewriteRightAfterTheSnapshotExitsIsListedByEveryRule) {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    test::TTempTree tree({{"config", now, "version=1"}, {"old", kBefore, "x"}});
    const test::TTempTree work;
    const std::string snap = work.Path("s");
    ASSERT_EQ(RunProgram({"snapshot", "--digest", tree.Root(), "-o", snap}).status, 0);
    std::ofstream(tree.Path("config"), std::ios::binary | std::ios::trunc) << "version=2";
    for (const char* rule : {"stamp", "time", "content"}) {
        const TRun run = RunProgram({"changes", snap, tree.Root(), "--by", rule});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "config\n") << rule;
    }
}

struct TBadFile {
    const char* label;
    const char* text;      // nullptr: no such file
    const char* where;     // ":LINE" after the file's name, or "" for the whole file
    const char* what;      // the start of the message
    std::size_t size = 0;  // the text's length, where it holds a NUL byte
};

std::ostream& operator<<(std::ostream& out, const TBadFile& c) {
    return out << c.label;
}

class BadSnapshotFileTest : public ::testing::TestWithParam<TBadFile> {};

TEST_P(BadSnapshotFileTest, IsRefusedWithItsLineAndNothingWritten) {
    const TBadFile& c = GetParam();
    test::TTempTree tree({{"f", kBefore}});
    const test::TTempTree work;
    const std::string file = work.Path("snap");
    if (c.text != nullptr)
        std::ofstream(file, std::ios::binary)
            << std::string(c.text, c.size ? c.size : std::strlen(c.text));
    const TRun run = RunProgram({"changes", file, tree.Root(), "-o", work.Path("list")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("Kestrune: " + file + c.where + ": " + c.what, 0), 0u) << run.err;
    EXPECT_EQ(test::ListFolder(work.Root()),
              c.text ? std::vector<std::string>{"snap"} : std::vector<std::string>{});
}

#define OWN "#mtree\n#kestrune-snapshot 1\n. type=dir\n"
// A raw NUL byte would end the name early for a NUL-separated reader of the list, which would
// then read "/etc/passwd" on its own.
constexpr char kRawNul[] = "#mtree\n. type=dir\n./x\0/etc/passwd type=file time=1.0\n";
constexpr char kOwnRawNul[] = OWN "./x\0/etc/passwd type=file time=1.0\n#kestrune-entries 1\n";
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSnapshotFileTest,
    ::testing::Values(
        TBadFile{"Missing", nullptr, "", "No such file or directory"},
        TBadFile{"Empty", "", "", "empty file"},
        TBadFile{"NotMtree", "./f type=file time=1.0\n", ":1", "not a snapshot file"},
        TBadFile{"LastLineWithoutLineEnd", "#mtree\n./f type=file time=1.0", ":2",
                 "the last line has no line end"},
        TBadFile{"OwnWithoutItsLastLine", OWN "./f type=file time=1.0\n", "",
                 "the file ends before its last line"},
        TBadFile{"OwnCountingAnotherNumber", OWN "./f type=file time=1.0\n#kestrune-entries 2\n",
                 ":5", "the last line counts"},
        TBadFile{"LineAfterTheLastLine", OWN "#kestrune-entries 0\n./f type=file time=1.0\n", ":5",
                 "a line follows"},
        TBadFile{"BackslashBeforeNothingKnown", "#mtree\n./f\\q type=file time=1.0\n", ":2",
                 "a backslash"},
        TBadFile{"OctalEscapeOfTwoDigits", "#mtree\n./f\\01x type=file time=1.0\n", ":2",
                 "a backslash"},
        TBadFile{"NulByte", "#mtree\n./f\\000 type=file time=1.0\n", ":2", "a name holds a NUL"},
        TBadFile{"RawNulByte", kRawNul, ":3", "a name holds a NUL", sizeof kRawNul - 1},
        TBadFile{"OwnRawNulByte", kOwnRawNul, ":4", "a name holds a NUL", sizeof kOwnRawNul - 1},
        TBadFile{"UnknownType", "#mtree\n./f type=door time=1.0\n", ":2", "an unknown type="},
        TBadFile{"NoType", "#mtree\n./f time=1.0\n", ":2", "an entry without type="},
        TBadFile{"NoTimeAfterSet", "#mtree\n/set type=file\n./f size=1\n", ":3",
                 "an entry without time="},
        TBadFile{"TimeNotANumber", "#mtree\n./f type=file time=yesterday\n", ":2",
                 "a time= that is not a number"},
        TBadFile{"DotDotComponent", "#mtree\n./a/../f type=file time=1.0\n", ":2",
                 "a \"..\" component"},
        TBadFile{"LeadingSlash", "#mtree\n/etc/passwd type=file time=1.0\n", ":2",
                 "a name begins with \"/\""}),
    [](const auto& row) { return std::string(row.param.label); });
#undef OWN

struct TStatusCase {
    const char* label;
    std::vector<std::string> args;  // "@" stands for the tree's root, "%" for the work folder
    const char* input;
    bool unprivileged;
    int status;
    const char* err;  // a part of standard error
};

std::ostream& operator<<(std::ostream& out, const TStatusCase& c) {
    return out << c.label;
}

class ExitStatusTest : public ::testing::TestWithParam<TStatusCase> {};

TEST_P(ExitStatusTest, SaysWhetherEverythingWasDone) {
    const TStatusCase& c = GetParam();
    test::TTempTree tree({{"f.txt", kBefore, "f"}, {"sub/g.txt", kBefore}, {"locked/h", kBefore}});
    test::TTempTree work;
    ::chmod(work.Root().c_str(), 0777);
    ASSERT_EQ(RunProgram({"snapshot", tree.Root(), "-o", work.Path("snap")}).status, 0);
    work.AddFile("bsdtar.mtree", kBefore, "#mtree\n./f.txt type=file time=1.0\n");
    if (c.label == std::string("UnreadableFileForItsDigest")) {
        tree.AddFile("unreadable", kBefore, "secret");
        tree.Chmod("unreadable", 0);
    }
    // Shut for an unprivileged run: root gives up its rights for it, and an ordinary user cannot
    // list a folder of mode 000 even when it is the user's own.
    if (c.unprivileged) tree.Chmod("locked", 0);
    std::vector<std::string> args;
    for (std::string a : c.args) {
        if (const auto at = a.find('@'); at != std::string::npos) a.replace(at, 1, tree.Root());
        if (const auto at = a.find('%'); at != std::string::npos) a.replace(at, 1, work.Root());
        args.push_back(a);
    }
    TChildOptions options;
    options.input = c.input;
    options.unprivileged = c.unprivileged;
    options.cwd = work.Root();
    const TRun run = RunProgram(args, options);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (c.status == 2 && c.args[0] == "export") {
        EXPECT_FALSE(test::Exists(work.Path("out")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatusTest,
    ::testing::Values(
        TStatusCase{"Help", {"--help"}, "", false, 0, ""},
        TStatusCase{"Version", {"--version"}, "", false, 0, ""},
        TStatusCase{"MissingOperand", {"snapshot"}, "", false, 2, "Kestrune: 'snapshot': missing"},
        TStatusCase{"ExtraOperand", {"changes", "%/snap", "@", "x"}, "", false, 2, "extra operand"},
        TStatusCase{"UnknownOption",
                    {"export", "@", "%/out", "--removed"},
                    "",
                    false,
                    2,
                    "takes no option"},
        TStatusCase{
            "RootMissing", {"snapshot", "%/nope"}, "", false, 2, "nope: No such file or directory"},
        TStatusCase{
            "RootIsAFile", {"changes", "%/snap", "@/f.txt"}, "", false, 2, "Not a directory"},
        TStatusCase{"OutputFolderMissing",
                    {"snapshot", "@", "-o", "%/no/s"},
                    "",
                    false,
                    2,
                    "no/s: No such file or directory"},
        TStatusCase{"Unchanged", {"changes", "%/snap", "@"}, "", false, 0, ""},
        TStatusCase{"UnknownRule",
                    {"changes", "%/snap", "@", "--by", "bytes"},
                    "",
                    false,
                    2,
                    "unknown rule 'bytes' for '--by': stamp, time or content"},
        TStatusCase{"ContentWithoutDigests",
                    {"changes", "%/snap", "@", "--by=content"},
                    "",
                    false,
                    2,
                    "snap: holds no digests: take the snapshot with --digest"},
        TStatusCase{"RecordedTree",
                    {"changes", "%/snap"},
                    "",
                    false,
                    0,
                    "snap: comparing with the folder it was taken of, /"},
        TStatusCase{"NoRecordedTree",
                    {"changes", "%/bsdtar.mtree"},
                    "",
                    false,
                    2,
                    "names no folder it was taken of"},
        TStatusCase{"UnreadableFileForItsDigest",
                    {"snapshot", "@", "--digest", "-o", "%/mine"},
                    "",
                    true,
                    1,
                    "unreadable: cannot read it for its digest (Permission denied)"},
        TStatusCase{"UnreadableFolder",
                    {"snapshot", "@", "-o", "%/mine"},
                    "",
                    true,
                    1,
                    "locked: cannot read this folder (Permission denied)"},
        TStatusCase{"UnreadableFolderInChanges",
                    {"changes", "%/snap", "@"},
                    "",
                    true,
                    1,
                    "locked: cannot read this folder (Permission denied)"},
        TStatusCase{
            "ExportEverythingCopied", {"export", "@", "%/out"}, "f.txt\nsub/g.txt\n", false, 0, ""},
        TStatusCase{"ExportALineNotCopied",
                    {"export", "@", "%/out", "-"},
                    "f.txt\nnope\n",
                    false,
                    1,
                    "Kestrune: nope: no such file in the source folder"},
        TStatusCase{"ExportRefusedLine",
                    {"export", "@", "%/out"},
                    "../f.txt\n",
                    false,
                    1,
                    "Kestrune: ../f.txt: refused"},
        TStatusCase{"ExportEmptyDestination",
                    {"export", "@", ""},
                    "f.txt\n",
                    false,
                    2,
                    "Kestrune: : Unable to create directory"},
        TStatusCase{"ExportSourceMissing",
                    {"export", "%/nope", "%/out"},
                    "f.txt\n",
                    false,
                    2,
                    "nope: No such file or directory"}));

// A folder bind-mounted below itself is reported as a loop and walked once: the snapshot taken in
// a mount namespace holds every file once, so that outside it nothing is new and nothing removed.
TEST(CommandLineTest, AMountLoopIsReportedAndEveryFileSavedOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    if (!HaveTool("unshare")) GTEST_SKIP() << "no unshare";
    const test::TTempTree tree({{"a.txt", kBefore}, {"sub/b.txt", kBefore}, {"sub/loop/"}});
    const test::TTempTree work;
    const std::string snap = work.Path("snap");
    const TRun run = Shell(
        "unshare -m --propagation private sh -c 'mount --bind \"$0\" \"$0/sub/loop\" "
        "|| exit 99; exec \"$K\" snapshot \"$0\" -o \"$1\"' '" +
        tree.Root() + "' '" + snap + "'");
    if (run.status == 99) GTEST_SKIP() << "cannot bind-mount: " << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "Kestrune: " + tree.Path("sub/loop") +
                           ": file system loop: the same folder as one above it (a bind mount); "
                           "not walked into again\n");
    for (const bool removed : {false, true}) {
        std::vector<std::string> args = {"changes", snap, tree.Root()};
        if (removed) args.emplace_back("--removed");
        const TRun changes = RunProgram(args);
        EXPECT_EQ(changes.status, 0) << changes.err;
        EXPECT_EQ(changes.out, "") << (removed ? "removed" : "new or changed");
    }
}

// The snapshot file is loaded while the tree is walked, but what goes wrong is said as it would be
// one after the other: a bad file is the only complaint, whatever else is wrong.
TEST(CommandLineTest, ChangesSaysABadSnapshotFileFirstAndAlone) {
    const test::TTempTree tree({{"f.txt", kBefore}});
    test::TTempTree work;
    work.AddFile("bad", kBefore, "#mtree\nf.txt time=1.0\n");
    const std::vector<std::vector<std::string>> runs = {
        {"changes", work.Path("bad"), tree.Root()},
        {"changes", work.Path("bad"), work.Path("nope")},
        {"changes", work.Path("bad"), tree.Root(), "-o", work.Path("no/list")},
    };
    for (const auto& args : runs) {
        const TRun run = RunProgram(args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.err, "Kestrune: " + work.Path("bad") + ":2: an entry without type=\n");
    }
}

// A FIFO or pipe keeps the program waiting for input; a signal then stops it.
TEST(CommandLineTest, SignalStopsCleanlyWithStatus128PlusItsNumber) {
    test::TTempTree tree({{"f.txt", kBefore}});
    const test::TTempTree work;
    const std::string fifo = work.Path("snap");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing, with a first line, so that the load waits for the rest.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "#mtree\n", 7), 7);
    for (const int signal : {SIGINT, SIGHUP}) {
        TChild changes({"changes", fifo, tree.Root(), "-o", work.Path("list")}, {});
        changes.WaitUntilBlocked();
        ::kill(changes.Pid(), signal);
        const TRun run = changes.Finish();
        EXPECT_EQ(run.status, 128 + signal) << run.err;
    }
    ::close(writer);
    EXPECT_EQ(test::ListFolder(work.Root()), std::vector<std::string>{"snap"});

    TChildOptions open;
    open.input = "f.txt\n";
    open.keepInputOpen = true;
    TChild copy({"export", tree.Root(), work.Path("out")}, open);
    copy.WaitUntilBlocked();
    ::kill(copy.Pid(), SIGTERM);
    EXPECT_EQ(copy.Finish().status, 128 + SIGTERM);
    EXPECT_FALSE(test::Exists(work.Path("out")));
}

TEST(CommandLineTest, ProgressLineOnlyOnATerminalAndNotWithQuiet) {
    test::TTempTree tree;
    std::vector<test::TEntryPlan> files;
    for (int i = 0; i < 2500; ++i)
        files.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i), kBefore});
    tree.Add(files);
    const test::TTempTree work;
    for (const bool quiet : {false, true}) {
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            // Standard error on the terminal, standard output away from it.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            std::vector<const char*> argv{KESTRUNE_PROGRAM, "snapshot", tree.Root().c_str()};
            if (quiet) argv.push_back("-q");
            argv.push_back(nullptr);
            ::execv(KESTRUNE_PROGRAM, const_cast<char**>(argv.data()));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        std::string shown;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0)
            shown.append(buffer, static_cast<std::size_t>(n));
        ::close(master);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        if (quiet) {
            EXPECT_EQ(shown, "");
        } else {
            // The line is drawn at the walk's first tick and then at most every 200 ms: what count
            // it shows depends on how fast the walk goes, not that it shows one.
            EXPECT_TRUE(std::regex_search(shown, std::regex("\rwalking: [0-9]+ entries"))) << shown;
            EXPECT_NE(shown.find("\rwriting: "), std::string::npos) << shown;
            EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << shown;  // erased at the end
        }
    }
}

// "-o" names where the result goes, not a file to put in the place of what is there: a FIFO or a
// device is written to as a shell's ">" would, and a symbolic link is written through.
TEST(CommandLineTest, OutputToAFifoOrThroughALinkLeavesThemWhatTheyWere) {
    const test::TTempTree tree({{"a.txt", kBefore}});
    const test::TTempTree work;
    const std::string fifo = work.Path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader is there first, so that the program's open of the FIFO does not wait.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const TRun toFifo = RunProgram({"snapshot", tree.Root(), "-o", fifo});
    EXPECT_EQ(toFifo.status, 0) << toFifo.err;
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    char buffer[4096];
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    EXPECT_NE(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0).find("a.txt"),
              std::string::npos);

    const TRun toNull = RunProgram({"snapshot", tree.Root(), "-o", "/dev/null"});
    EXPECT_EQ(toNull.status, 0) << toNull.err;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    const std::string link = work.Path("link");
    { std::ofstream(work.Path("real.mtree")) << "old\n"; }
    ASSERT_EQ(::symlink("real.mtree", link.c_str()), 0);
    const TRun throughLink = RunProgram({"snapshot", tree.Root(), "-o", link});
    EXPECT_EQ(throughLink.status, 0) << throughLink.err;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const std::optional<std::string> real = test::ReadWholeFile(work.Path("real.mtree"));
    ASSERT_TRUE(real);
    EXPECT_NE(real->find("a.txt"), std::string::npos);
}

// "-" is standard input for the snapshot and standard output for -o, as tar and mtree take it; a
// snapshot piped in is read once, in order, however large; "./-" is still a file named "-".
TEST(CommandLineTest, DashIsTheStandardStreamsAndDotSlashDashAFile) {
    test::TTempTree tree({{"a.txt", kBefore}, {"sub/b.txt", kBefore}});
    const test::TTempTree work;
    const std::string root = "'" + tree.Root() + "'";
    const TRun same = Shell("\"$K\" snapshot " + root + " -o - | \"$K\" changes - " + root);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out + same.err, "");
    EXPECT_EQ(test::ListFolder(work.Root()), std::vector<std::string>{});

    ASSERT_EQ(RunProgram({"snapshot", tree.Root(), "-o", "./-"}, Options("", work.Root())).status,
              0);
    ASSERT_TRUE(test::Exists(work.Path("-")));
    tree.SetTime("sub/b.txt", kAfter);
    const TRun fromFile =
        RunProgram({"changes", "./-", tree.Root(), "-o", "-"}, Options("", work.Root()));
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(fromFile.out, "sub/b.txt\n");
    const TRun piped = Shell("cat ./- | \"$K\" changes - " + root + " -o -", work.Root());
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, "sub/b.txt\n");

    // A snapshot of many megabytes, the size a file is loaded in parts at once from: through
    // a pipe, and from a file on standard input, every entry is there.
    std::string big = "#mtree\n. type=dir\n";
    std::vector<std::string> gone;
    for (int i = 0; i < 60000; ++i) {
        gone.push_back("gone/a-rather-long-name-for-a-file-that-is-no-longer-there-" +
                       std::to_string(i));
        big += "./" + gone.back() + " type=file time=1.0 size=1\n";
    }
    ASSERT_GT(big.size(), std::size_t{4} << 20);
    std::ofstream(work.Path("big.mtree"), std::ios::binary) << big;
    gone = test::Sorted(gone);
    for (const char* input : {"cat big.mtree | ", "< big.mtree "}) {
        const TRun removed =
            Shell(std::string(input) + "\"$K\" changes - " + root + " --removed | grep -c '^gone/'",
                  work.Root());
        EXPECT_EQ(removed.status, 0) << input << removed.err;
        EXPECT_EQ(removed.out, std::to_string(gone.size()) + "\n") << input;
    }

    // What goes wrong is told of standard input; without the folder, it cannot be read twice.
    const TRun bad = RunProgram({"changes", "-", tree.Root()}, Options("#mtree\nf.txt time=1.0\n"));
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "Kestrune: standard input:2: an entry without type=\n");
    const TRun noFolder = RunProgram({"changes", "-"}, Options(same.out));
    EXPECT_EQ(noFolder.status, 2);
    EXPECT_EQ(noFolder.err.rfind("Kestrune: 'changes': give the folder to compare", 0), 0u)
        << noFolder.err;
}

// The window opens only without arguments, for one folder or for one snapshot file (known by its
// first line, whatever its name); anything else is an unknown command or option and a usage error,
// whether there is a display or not. Qt's offscreen platform would open a window and wait.
TEST(CommandLineTest, WhatIsNoCommandOpensNoWindowDisplayOrNot) {
    test::TTempTree work({{"notes.mtree", kBefore, "not a snapshot\n"}, {"folder/"}});
    work.AddFile("snapshot-without-suffix", kBefore, "#mtree\n. type=dir\n");
    const TEnv noDisplay = {{"DISPLAY", std::nullopt},
                            {"WAYLAND_DISPLAY", std::nullopt},
                            {"QT_QPA_PLATFORM", std::nullopt}};
    const TEnv display = {
        {"DISPLAY", ":77"}, {"WAYLAND_DISPLAY", "wayland-77"}, {"QT_QPA_PLATFORM", "offscreen"}};
    const struct {
        std::vector<std::string> args;
        const char* first;  // the first line of standard error
    } refused[] = {
        {{"snapshto", "folder"}, "Kestrune: unknown command 'snapshto'"},
        {{"snapshto"}, "Kestrune: unknown command 'snapshto'"},
        {{"--bogus"}, "Kestrune: unknown option '--bogus'"},
        {{"-x", "folder"}, "Kestrune: unknown option '-x'"},
        {{"notes.mtree"}, "Kestrune: unknown command 'notes.mtree'"},
        {{"missing.mtree"}, "Kestrune: unknown command 'missing.mtree'"},
        {{"folder", "folder"}, "Kestrune: unknown command 'folder'"},
    };
    for (const TEnv& env : {noDisplay, display}) {
        for (const auto& c : refused) {
            const TRun run = RunProgram(c.args, Options("", work.Root(), env));
            EXPECT_EQ(run.status, 2) << c.first << "\n" << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.first);
            EXPECT_NE(run.err.find("\nUsage: Kestrune [FILE.mtree | DIR]"), std::string::npos)
                << run.err;
            EXPECT_NE(run.err.find("\n   or: Kestrune export SRC DEST"), std::string::npos);
        }
    }
    // A folder and a snapshot file go to the window, which says it has no display (or that this
    // build has none).
    for (const char* open : {"folder", "snapshot-without-suffix"}) {
        const TRun run = RunProgram({open}, Options("", work.Root(), noDisplay));
        EXPECT_NE(run.status, 0) << open;
        EXPECT_TRUE(run.err.find("no display to open the window on") != std::string::npos ||
                    run.err.find("this build has no window") != std::string::npos)
            << open << ": " << run.err;
    }
}

// Relative folders are taken from the working folder, and a destination is made with its missing
// parents, as mkdir -p makes it.
TEST(CommandLineTest, RelativeOperandsAreTakenFromTheWorkingFolder) {
    test::TTempTree work({{"app/a.txt", kBefore, "a"}, {"app/sub/b.txt", kBefore, "b"}, {"here/"}});
    const std::string here = work.Path("here");
    ASSERT_EQ(RunProgram({"snapshot", "../app", "-o", "s.mtree"}, Options("", here)).status, 0);
    work.SetTime("app/sub/b.txt", kAfter);
    work.AddFile("app/new.txt", kAfter, "n");
    const TRun list =
        RunProgram({"changes", "s.mtree", "../app", "-o", "../patch.list"}, Options("", here));
    ASSERT_EQ(list.status, 0) << list.err;
    const TRun copied =
        RunProgram({"export", "../app", "out/new/deeper", "../patch.list"}, Options("", here));
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(test::Sorted(test::ListFiles(work.Path("here/out/new/deeper"))),
              (std::vector<std::string>{"new.txt", "sub/b.txt"}));
    EXPECT_EQ(test::ReadWholeFile(work.Path("here/out/new/deeper/sub/b.txt")), "b");
    // The recorded tree is the folder named, made absolute.
    EXPECT_EQ(RunProgram({"changes", work.Path("here/s.mtree")}).err,
              "Kestrune: " + work.Path("here/s.mtree") +
                  ": comparing with the folder it was taken of, " + work.Path("app") + "\n");
}

// A destination that cannot be used at all is one error that names it and why, with status 2 and
// nothing copied; a line that fails on its own is still reported on its line.
TEST(CommandLineTest, AnUnusableDestinationIsOneErrorAndNothingIsCopied) {
    test::TTempTree tree({{"f.txt", kBefore, "f"}, {"sub/g.txt", kBefore, "g"}});
    test::TTempTree work({{"file", kBefore, "x"}, {"shut/"}});
    ::chmod(work.Root().c_str(), 0777);
    work.Chmod("shut", 0555);
    const struct {
        const char* dest;
        bool unprivileged;  // as an ordinary user: root writes into a read-only folder
        const char* why;
    } cases[] = {
        {"file", false, "Not a directory"},
        {"file/below", false, "Not a directory"},
        {"shut", true, "Permission denied"},
        {"shut/cannot/be/made", true, "Permission denied"},
    };
    for (const auto& c : cases) {
        const TRun run = RunProgram({"export", tree.Root(), work.Path(c.dest)},
                                    Options("f.txt\nsub/g.txt\n", {}, {}, c.unprivileged));
        EXPECT_EQ(run.status, 2) << c.dest;
        EXPECT_EQ(run.err, "Kestrune: " + work.Path(c.dest) +
                               ": cannot be the destination: " + c.why + "\n");
    }
    EXPECT_EQ(test::ListFolder(work.Path("shut")), std::vector<std::string>{});
    EXPECT_EQ(test::ReadWholeFile(work.Path("file")), "x");

    // A read-only file system, mounted in a namespace of its own: as root, or where an ordinary
    // user may have one.
    const std::string mount =
        "mount -t tmpfs -o ro tmpfs \"$0\" || exit 99; printf 'f.txt\\n' | "
        "exec \"$K\" export \"$1\" \"$0\"";
    const std::string unshare = ::geteuid() == 0 ? "unshare -m --propagation private"
                                                 : "unshare -r -m --propagation private";
    const TRun readOnly =
        Shell(unshare + " sh -c '" + mount + "' '" + work.Path("shut") + "' '" + tree.Root() + "'");
    if (readOnly.status == 99 || readOnly.err.starts_with("unshare:"))
        GTEST_SKIP() << "no read-only mount to be had: " << readOnly.err;
    EXPECT_EQ(readOnly.status, 2) << readOnly.err;
    EXPECT_EQ(readOnly.err, "Kestrune: " + work.Path("shut") +
                                ": cannot be the destination: Read-only file system\n");
}

// -v names each line once it is in place, in the order of the list and ended as its lines are:
// what did not copy is not named, and is reported on its own.
TEST(CommandLineTest, VerboseNamesEachLineOnceItIsInPlace) {
    const test::TTempTree tree({{"a.txt", kBefore}, {"sub/b.txt", kBefore}, {"c d.txt", kBefore}});
    const test::TTempTree work;
    const TRun lines = RunProgram({"export", tree.Root(), work.Path("out"), "-v"},
                                  Options("sub/b.txt\nmissing.txt\nempty/\nc d.txt\na.txt\n"));
    EXPECT_EQ(lines.status, 1);
    EXPECT_EQ(lines.out, "sub/b.txt\nempty/\nc d.txt\na.txt\n");
    EXPECT_EQ(lines.err, "Kestrune: missing.txt: no such file in the source folder\n");
    const TRun null = RunProgram({"export", "--verbose", "-0", tree.Root(), work.Path("again")},
                                 Options(std::string("a.txt\0c d.txt\0", 14)));
    EXPECT_EQ(null.status, 0) << null.err;
    EXPECT_EQ(null.out, std::string("a.txt\0c d.txt\0", 14));
    EXPECT_EQ(RunProgram({"export", tree.Root(), work.Path("quiet")}, Options("a.txt\n")).out, "");
}

// A Russian locale made for the test alone, as a bare system has none: the folder for LOCPATH, or
// nothing when localedef (package locales) cannot make it.
std::optional<std::string> RussianLocale(const test::TTempTree& work) {
    const TRun made = Shell("localedef -i ru_RU -f UTF-8 '" + work.Path("ru_RU.UTF-8") + "'");
    if (made.status > 1 || !test::IsFolder(work.Path("ru_RU.UTF-8"))) return std::nullopt;
    return work.Root();
}

// With LOCPATH set, the C library's newlocale keeps the copy of the path it made with
// argz_add_sep (a few bytes, once, for the case folding's locale): under LeakSanitizer, that one
// leak of the C library is let pass, silently, so that standard error holds only the program's
// messages. A fast unwind may stop at argz_add_sep.
std::string LeakSuppressions(const test::TTempTree& work) {
    std::ofstream(work.Path("lsan.supp")) << "leak:__newlocale\nleak:__argz_add_sep\n";
    return "suppressions=" + work.Path("lsan.supp") + ":print_suppressions=0";
}

// The messages and the help follow the locale: Russian under a Russian one, from the catalogue
// built beside the program, and English under the C locale, also where LANG is Russian.
TEST(CommandLineTest, MessagesAreRussianUnderARussianLocaleAndEnglishUnderC) {
    const test::TTempTree locales;
    const std::optional<std::string> locpath = RussianLocale(locales);
    if (!locpath) GTEST_SKIP() << "localedef cannot make ru_RU.UTF-8 (package locales)";
    const test::TTempTree tree({{"f.txt", kBefore}});
    test::TTempTree work({{"file", kBefore, "x"}});
    const std::string suppressions = LeakSuppressions(locales);
    const auto env = [&](const char* lcAll) {
        return TEnv{{"LOCPATH", *locpath},
                    {"LSAN_OPTIONS", suppressions},
                    {"LANG", "ru_RU.UTF-8"},
                    {"LC_ALL", lcAll ? std::optional<std::string>(lcAll) : std::nullopt}};
    };
    const TRun unknown = RunProgram({"snapshto"}, Options("", {}, env(nullptr)));
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err.substr(0, unknown.err.find('\n')),
              "Kestrune: неизвестная команда «snapshto»");
    EXPECT_NE(unknown.err.find("\nИспользование: Kestrune [FILE.mtree | DIR]   открыть окно\n"
                               "          или: Kestrune snapshot"),
              std::string::npos)
        << unknown.err;
    const TRun help = RunProgram({"--help"}, Options("", {}, env(nullptr)));
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("\nПараметры:\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("  -v, --verbose      (export) выводить каждую строку"),
              std::string::npos);
    const TRun unusable = RunProgram({"export", tree.Root(), work.Path("file")},
                                     Options("f.txt\n", {}, env(nullptr)));
    EXPECT_EQ(unusable.status, 2);
    EXPECT_EQ(unusable.err.rfind(
                  "Kestrune: " + work.Path("file") + ": не может быть папкой назначения: ", 0),
              0u)
        << unusable.err;
    const TRun bad = RunProgram({"changes", "-", tree.Root()},
                                Options("#mtree\nf.txt time=1.0\n", {}, env(nullptr)));
    EXPECT_EQ(bad.err, "Kestrune: стандартный ввод:2: запись без type=\n");
    EXPECT_NE(help.out.find("\nПатч одним файлом:\n  pack FILE DIR -o PATCH\n"), std::string::npos);
    const TRun patchName =
        RunProgram({"pack", "s.mtree", tree.Root(), "-o", "p.rar"}, Options("", {}, env(nullptr)));
    EXPECT_EQ(patchName.err.substr(0, patchName.err.find('\n')),
              "Kestrune: «p.rar»: имя патча должно оканчиваться на .tar, .tar.gz, .tgz, .tar.xz, "
              ".tar.zst или .zip");

    // The C locale keeps every message in English, for the scripts that read them.
    for (const char* lcAll : {"C", "C.UTF-8"}) {
        const TRun english = RunProgram({"snapshto"}, Options("", {}, env(lcAll)));
        EXPECT_EQ(english.err.substr(0, english.err.find('\n')),
                  "Kestrune: unknown command 'snapshto'")
            << lcAll;
        const TRun englishHelp = RunProgram({"--help"}, Options("", {}, env(lcAll)));
        EXPECT_NE(englishHelp.out.find("\nOptions:\n"), std::string::npos) << lcAll;
    }
    const TRun plainC =
        RunProgram({"export", tree.Root(), work.Path("file")},
                   Options("f.txt\n", {}, {{"LANG", "C"}, {"LC_ALL", std::nullopt}}));
    EXPECT_EQ(plainC.err,
              "Kestrune: " + work.Path("file") + ": cannot be the destination: Not a directory\n");
}
}  // namespace
}  // namespace kestrune
