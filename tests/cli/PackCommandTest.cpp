// `Kestrune pack` as a user runs it: the real program beside the real bsdtar and GNU tar.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramRun.h"
#include "TempTree.h"

namespace kestrune {
namespace {

using test::At;
using test::RunProgram;
using test::Shell;
using test::Split;
using test::TRun;

const std::timespec kBefore = At(1700000000);
const std::timespec kAfter = At(1710000000, 123456789);

// A tree snapshotted with digests and then patched: a file changed, one removed, a new file in a
// new folder, a new empty folder and a new link.
struct TPackFixture {
    test::TTempTree tree, work;
    std::string snapshot = work.Path("before.mtree");

    explicit TPackFixture(bool digests = true) {
        tree.Add({{"keep.txt", kBefore, "kept"},
                  {"etc/app.conf", kBefore, "old"},
                  {"lib/old.so", kBefore, "old library"}});
        std::vector<std::string> args = {"snapshot", tree.Root(), "-o", snapshot};
        if (digests) args.emplace_back("--digest");
        const TRun taken = RunProgram(args);
        EXPECT_EQ(taken.status, 0) << taken.err;
        tree.AddFile("etc/app.conf", kAfter, "new bytes");
        tree.AddFile("share/new/data.bin", kAfter, std::string("\0\1\2", 3));
        tree.AddFolder("empty");
        tree.AddLink("lib/current", "../keep.txt", kAfter);
        ::unlink(tree.Path("lib/old.so").c_str());
    }

    TRun Pack(std::vector<std::string> more, const test::TChildOptions& options = {}) const {
        std::vector<std::string> args = {"pack", snapshot, tree.Root()};
        args.insert(args.end(), more.begin(), more.end());
        return RunProgram(args, options);
    }
};

// What bsdtar lists of an archive, one name a line.
std::vector<std::string> Listed(const std::string& archive) {
    const TRun listed = Shell("bsdtar -tf '" + archive + "'");
    EXPECT_EQ(listed.status, 0) << listed.err;
    return Split(listed.out, '\n');
}

const std::vector<std::string> kEntries = {".kestrune-patch", "etc/app.conf",       "share/",
                                           "share/new/",      "share/new/data.bin", "empty/",
                                           "lib/current"};

// `got` holds what `want` holds, its first `head` names in their place, the rest in the walk's
// order: that order is the file system's (ext4 and tmpfs list one folder in different orders),
// so only its rule is checked, that no name comes before the folder it is in.
void ExpectInWalkOrder(const std::vector<std::string>& got, const std::vector<std::string>& want,
                       std::size_t head) {
    ASSERT_GE(got.size(), head);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(head)),
              std::vector<std::string>(want.begin(), want.begin() + static_cast<long>(head)));
    EXPECT_EQ(test::Sorted(got), test::Sorted(want));
    for (std::size_t i = 0; i < got.size(); ++i) {
        for (std::size_t j = i + 1; j < got.size(); ++j) {
            EXPECT_FALSE(got[j].ends_with('/') && got[i].starts_with(got[j]))
                << got[i] << " comes before its folder " << got[j];
        }
    }
}

// The manifest first, then the fixture's paths.
void ExpectPatchEntries(const std::vector<std::string>& listed) {
    ExpectInWalkOrder(listed, kEntries, 1);
}

// Each format by its name, and a tar on standard output: the manifest first, then what the
// comparison found, in its order; each patch written whole through a temporary beside it, and
// GNU tar extracts the tar kinds to the patched bytes, times and link.
TEST(PackCommandTest, EachFormatByItsNameAndATarOnStandardOutput) {
    const TPackFixture f;
    for (const char* name : {"p.tar", "p.tar.gz", "p.tgz", "p.tar.xz", "p.tar.zst", "p.zip"}) {
        SCOPED_TRACE(name);
        const std::string patch = f.work.Path(name);
        const TRun packed = f.Pack({"-o", patch});
        ASSERT_EQ(packed.status, 0) << packed.err;
        EXPECT_EQ(packed.out, "");
        EXPECT_EQ(packed.err, "");
        ExpectPatchEntries(Listed(patch));
        const std::string manifest = Shell("bsdtar -xOf '" + patch + "' .kestrune-patch").out;
        EXPECT_NE(manifest.find("\nlib/old.so remove before.type=file"), std::string::npos)
            << manifest;
        EXPECT_NE(manifest.find("\n#before digests\n"), std::string::npos) << manifest;
    }
    // Nothing but the snapshot and the patches: no temporary was left beside them.
    EXPECT_EQ(test::Sorted(test::ListFolder(f.work.Root())),
              test::Sorted({"before.mtree", "p.tar", "p.tar.gz", "p.tgz", "p.tar.xz", "p.tar.zst",
                            "p.zip"}));

    const TRun piped = Shell("\"$K\" pack '" + f.snapshot + "' '" + f.tree.Root() + "' -o - > '" +
                             f.work.Path("piped") + "'");
    ASSERT_EQ(piped.status, 0) << piped.err;
    ExpectPatchEntries(Listed(f.work.Path("piped")));

    const test::TTempTree out;
    const TRun extracted = Shell("tar -C '" + out.Root() + "' -xzf '" + f.work.Path("p.tgz") + "'");
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    for (const char* place : {"etc/app.conf", "share/new/data.bin", "lib/current"}) {
        SCOPED_TRACE(place);
        struct stat want {
        }, got{};
        ASSERT_EQ(::lstat(f.tree.Path(place).c_str(), &want), 0);
        ASSERT_EQ(::lstat(out.Path(place).c_str(), &got), 0);
        EXPECT_EQ(got.st_mode, want.st_mode);
        EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
        EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec);
        if (S_ISREG(want.st_mode)) {
            EXPECT_EQ(test::ReadWholeFile(out.Path(place)),
                      test::ReadWholeFile(f.tree.Path(place)));
        }
    }
    EXPECT_EQ(std::filesystem::read_symlink(out.Path("lib/current")), "../keep.txt");
    EXPECT_TRUE(test::IsFolder(out.Path("empty")));
}

// -v names each path once it is in the patch: on standard output, or on standard error when the
// patch goes there; the removed ones too.
TEST(PackCommandTest, VerboseNamesEachPath) {
    const TPackFixture f;
    // The removed path last, after the entries.
    std::vector<std::string> names = {"lib/old.so"};
    names.insert(names.end(), kEntries.begin() + 1, kEntries.end());
    const auto expectNames = [&names](std::vector<std::string> got) {
        ASSERT_FALSE(got.empty());
        std::rotate(got.begin(), got.end() - 1, got.end());
        ExpectInWalkOrder(got, names, 1);
    };
    const TRun toFile = f.Pack({"-v", "-o", f.work.Path("p.tar")});
    EXPECT_EQ(toFile.status, 0) << toFile.err;
    expectNames(Split(toFile.out, '\n'));
    const TRun toOutput = f.Pack({"-v", "-o", "-"});
    EXPECT_EQ(toOutput.status, 0);
    expectNames(Split(toOutput.err, '\n'));
}

// A list replaces the comparison: a name in the folder is added or replaced, one only in the
// snapshot removed, from a file or standard input, NUL-ended with -0; the output of changes and
// changes --removed makes the same patch as the comparison. A name in neither stops the command,
// with nothing written.
TEST(PackCommandTest, AListNamesExactlyThePathsThePatchTouches) {
    const TPackFixture f;
    const TRun list = Shell("{ \"$K\" changes '" + f.snapshot + "' '" + f.tree.Root() +
                            "'; \"$K\" changes --removed '" + f.snapshot + "' '" + f.tree.Root() +
                            "'; } > '" + f.work.Path("list") + "'");
    ASSERT_EQ(list.status, 0) << list.err;
    const TRun listed = f.Pack({"--list", f.work.Path("list"), "-o", f.work.Path("listed.tar")});
    ASSERT_EQ(listed.status, 0) << listed.err;
    ExpectPatchEntries(Listed(f.work.Path("listed.tar")));

    const TRun some = f.Pack({"--list", "-", "-0", "-o", f.work.Path("some.zip")},
                             test::Options(std::string("keep.txt\0lib/old.so\0", 20)));
    ASSERT_EQ(some.status, 0) << some.err;
    EXPECT_EQ(Listed(f.work.Path("some.zip")),
              (std::vector<std::string>{".kestrune-patch", "keep.txt"}));
    const std::string manifest =
        Shell("bsdtar -xOf '" + f.work.Path("some.zip") + "' .kestrune-patch").out;
    EXPECT_NE(manifest.find("\nkeep.txt replace type=file"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\nlib/old.so remove "), std::string::npos) << manifest;

    const TRun unknown = f.Pack({"--list", "-", "-o", f.work.Path("no.tar")},
                                test::Options("keep.txt\nnever/there\n"));
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err,
              "Kestrune: never/there: neither in the folder nor in the snapshot: no path a patch "
              "can touch\n");
    EXPECT_FALSE(test::Exists(f.work.Path("no.tar")));
}

// What cannot be packed: a tree that holds the manifest's name at its top (status 2, no file);
// an unreadable file, left out with status 1 while the rest is packed; a snapshot without
// digests, packed with a word that apply can check sizes and times only.
TEST(PackCommandTest, WhatCannotBePackedIsToldAndTheRestPacked) {
    {
        TPackFixture f;
        f.tree.AddFile(".kestrune-patch", kAfter, "mine");
        const TRun refused = f.Pack({"-o", f.work.Path("p.tar")});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, "Kestrune: " + f.tree.Root() +
                                   ": holds .kestrune-patch at its top, the name of a patch's "
                                   "manifest: it cannot be packed\n");
        EXPECT_FALSE(test::Exists(f.work.Path("p.tar")));
    }
    {
        TPackFixture f;
        f.tree.AddFile("secret", kAfter, "s");
        f.tree.Chmod("secret", 0);
        ::chmod(f.work.Root().c_str(), 0777);
        ::chmod(f.snapshot.c_str(), 0644);
        const TRun leftOut =
            f.Pack({"-o", f.work.Path("p.tar")}, test::Options("", {}, {}, /*unprivileged=*/true));
        EXPECT_EQ(leftOut.status, 1) << leftOut.err;
        EXPECT_NE(leftOut.err.find("Kestrune: secret: "), std::string::npos) << leftOut.err;
        ExpectPatchEntries(Listed(f.work.Path("p.tar")));
    }
    {
        const TPackFixture f(/*digests=*/false);
        const TRun times = f.Pack({"-o", f.work.Path("p.tar")});
        EXPECT_EQ(times.status, 0);
        EXPECT_EQ(times.err, "Kestrune: " + f.snapshot +
                                 ": holds no digests (taken without --digest): apply can then "
                                 "check the paths' sizes and times only, not their contents\n");
        EXPECT_NE(Shell("bsdtar -xOf '" + f.work.Path("p.tar") + "' .kestrune-patch")
                      .out.find("\n#before times\n"),
                  std::string::npos);
    }
}

TEST(PackCommandTest, UsageErrorsNameWhatIsMissing) {
    const TPackFixture f;
    const TRun noOutput = f.Pack({});
    EXPECT_EQ(noOutput.status, 2);
    EXPECT_EQ(noOutput.err.substr(0, noOutput.err.find('\n')),
              "Kestrune: 'pack': name the patch with -o PATCH (\"-\": a tar on standard output)");
    const TRun ending = f.Pack({"-o", f.work.Path("p.rar")});
    EXPECT_EQ(ending.status, 2);
    EXPECT_EQ(ending.err.substr(0, ending.err.find('\n')),
              "Kestrune: '" + f.work.Path("p.rar") +
                  "': the patch's name must end in .tar, .tar.gz, .tgz, .tar.xz, .tar.zst or .zip");
    EXPECT_EQ(RunProgram({"pack", f.snapshot, "-o", "p.tar"}).status, 2);
    const TRun bothInput =
        RunProgram({"pack", "-", f.tree.Root(), "--list", "-", "-o", f.work.Path("p.tar")});
    EXPECT_EQ(bothInput.status, 2);
    EXPECT_EQ(bothInput.err,
              "Kestrune: standard input: cannot hold both the snapshot and the list\n");
    EXPECT_FALSE(test::Exists(f.work.Path("p.rar")));
    EXPECT_FALSE(test::Exists(f.work.Path("p.tar")));
}

}  // namespace
}  // namespace kestrune
