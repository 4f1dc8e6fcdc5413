// `apply`, `apply --undo` and `verify` through the real program, beside tar: exit statuses, what
// they print, and the folder after each, on the engine tests' tree with every kind of change.

#include <string>

#include <gtest/gtest.h>

#include "PatchFixture.h"
#include "ProgramRun.h"

namespace kestrune {
namespace {

using test::DescribeTree;
using test::Shell;
using test::TRun;

// K runs the program named by the shell's $K with the given arguments; Args gives the patch and
// then the folder, the order apply and verify take them in.
class ApplyCommand : public test::PatchFixture {
  public:
    TRun K(const std::string& arguments) { return Shell("\"$K\" " + arguments); }
    std::string Args() const { return Patch() + " " + Dir(); }
};

TEST_F(ApplyCommand, VerifyApplyAgainUndoTheWholeLife) {
    Write(items_);
    const std::string old = DescribeTree(Dir());
    // Verify's status tells the folder's state: 1 before the patch, 0 once it is applied.
    EXPECT_EQ(K("verify " + Args()).status, 1) << "the state before";

    // A dry run lists each action it would take and changes nothing: the tree is as described
    // before, and no backup folder is made.
    const TRun dry = K("apply --dry-run " + Args() + " --backup " + Backup());
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("replace conf/app.conf\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("remove lib/old.so\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("folder share/new/\n"), std::string::npos) << dry.out;
    EXPECT_EQ(DescribeTree(Dir()), old);
    EXPECT_FALSE(test::Exists(Backup()));

    // With -v the files put in place are named on standard output, and standard error says where
    // the old ones were kept.
    const TRun applied = K("apply -v " + Args() + " --backup " + Backup());
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_NE(applied.out.find("lib/libapp.so.2\n"), std::string::npos) << applied.out;
    EXPECT_NE(applied.out.find("gone/a.txt\n"), std::string::npos) << applied.out;
    EXPECT_NE(applied.err.find("kept in " + Backup()), std::string::npos) << applied.err;
    ExpectPatched();
    EXPECT_EQ(K("verify " + Args()).status, 0);

    // Applying a second time succeeds without change and says the folder holds the patch already.
    const TRun again = K("apply " + Args());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("holds the patch already"), std::string::npos) << again.err;

    // Undoing from the backup brings back exactly the tree described before, so verify answers 1
    // again.
    const TRun undone = K("apply --undo " + Backup() + " " + Dir());
    ASSERT_EQ(undone.status, 0) << undone.err;
    EXPECT_EQ(DescribeTree(Dir()), old);
    EXPECT_EQ(K("verify " + Args()).status, 1);
}

TEST_F(ApplyCommand, AnEditedFileIsListedAndForceOverridesIt) {
    Write(items_);
    // An 11-byte file where the manifest expects 12 bytes leaves the folder in neither the old
    // state nor the patched one.
    box_.AddFile("dir/conf/app.conf", test::kOld, "edited here");
    const std::string edited = DescribeTree(box_.Root());
    const TRun refused = K("apply " + Args() + " --backup " + Backup());
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("conf/app.conf: expected a file of 12 bytes"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("found a file of 11 bytes"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("nothing was changed"), std::string::npos) << refused.err;
    EXPECT_EQ(DescribeTree(box_.Root()), edited);

    const TRun neither = K("verify " + Args());
    // Verify gives 2 for a folder in neither state and names the file that differs.
    EXPECT_EQ(neither.status, 2);
    EXPECT_NE(neither.err.find("conf/app.conf"), std::string::npos) << neither.err;

    // --force replaces the edited file, says so, and leaves a folder that verifies as patched.
    const TRun forced = K("apply --force " + Args() + " --backup " + Backup());
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("conf/app.conf: overridden with --force"), std::string::npos)
        << forced.err;
    EXPECT_EQ(K("verify " + Args()).status, 0);
}

TEST_F(ApplyCommand, AHostileArchiveFromStandardInputIsRefusedWithNothingChanged) {
    // A member whose name climbs out of the folder and which the manifest does not list; the
    // archive comes in on standard input, given as "-".
    test::TArchiveItem item;
    item.name = "../escaped";
    item.st.st_mode = S_IFREG | 0644;
    item.bytes = "out";
    items_.push_back(item);
    Write(items_);
    const std::string old = DescribeTree(box_.Root());
    const TRun refused = Shell("cat " + Patch() + " | \"$K\" apply - " + Dir());
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("refused: '../escaped' is not in its manifest"), std::string::npos)
        << refused.err;
    EXPECT_EQ(DescribeTree(box_.Root()), old);
    // A folder given where the patch belongs is refused with status 2 as well.
    EXPECT_EQ(K("apply " + Dir() + " " + Dir()).status, 2) << "a folder is no archive";
}

// The archive holds the patch's files as tar extracts them: a patch packed again by bsdtar from
// such an extraction applies as well.
TEST_F(ApplyCommand, APatchRepackedByTarApplies) {
    Write(items_);
    box_.AddFolder("x");
    ASSERT_EQ(Shell("tar -xf " + Patch() + " -C " + box_.Path("x")).status, 0);
    // Removed entries have no file in the extraction, so only the manifest and the files added or
    // replaced are named.
    std::string names = "'" + std::string(kPatchManifestName) + "'";
    for (const TPatchEntry& entry : manifest_.entries)
        if (entry.action != TPatchAction::Remove) names += " '" + entry.name + "'";
    const std::string repacked = box_.Path("repacked.tar.xz");
    // -n keeps bsdtar from walking into the folders it is given, so the archive holds only the
    // names listed.
    ASSERT_EQ(
        Shell("bsdtar --format=pax -cJf " + repacked + " -n -C " + box_.Path("x") + " " + names)
            .status,
        0);
    const TRun applied = K("apply " + repacked + " " + Dir() + " --backup " + Backup());
    EXPECT_EQ(applied.status, 0) << applied.err;
    ExpectPatched();
}

// What pack writes, apply takes: every kind of change, in each format pack writes.
TEST_F(ApplyCommand, APackedPatchAppliesInEachFormat) {
    const std::string snapshot = box_.Path("before.mtree");
    // The before tree's snapshot, with digests, is what pack compares the after tree against.
    ASSERT_EQ(K("snapshot --digest " + before_.Root() + " -o " + snapshot).status, 0);
    const std::string old = DescribeTree(Dir());
    // Each format is applied, undone from its backup, and the backup removed, so that every format
    // starts from the same old tree with no backup in the way.
    for (const char* ending : {".tar", ".tar.gz", ".tar.xz", ".tar.zst", ".zip"}) {
        SCOPED_TRACE(ending);
        const std::string patch = box_.Path(std::string("packed") + ending);
        const TRun packed = K("pack " + snapshot + " " + after_.Root() + " -o " + patch);
        ASSERT_EQ(packed.status, 0) << packed.err;
        const TRun applied = K("apply " + patch + " " + Dir() + " --backup " + Backup());
        ASSERT_EQ(applied.status, 0) << applied.err;
        ExpectPatched();
        ASSERT_EQ(K("apply --undo " + Backup() + " " + Dir()).status, 0);
        EXPECT_EQ(DescribeTree(Dir()), old);
        ASSERT_EQ(Shell("rm -rf " + Backup()).status, 0);
    }
}

TEST(ApplyUsage, OptionsThatDoNotGoTogetherAreUsageErrors) {
    // --undo with --force or --backup, apply without a folder, verify with --force, and --backup
    // without its value: each is a usage error with status 2 and a hint that begins with "Try".
    for (const char* arguments : {"apply --undo --force b d", "apply --undo --backup x b d",
                                  "apply p", "verify p d --force", "apply p d --backup"}) {
        const TRun run = Shell(std::string("\"$K\" ") + arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_NE(run.err.find("Try"), std::string::npos) << arguments << ": " << run.err;
    }
}

}  // namespace
}  // namespace kestrune
