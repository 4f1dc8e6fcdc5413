// The apply of a patch in one file stopped where it hurts: killed at every point it can be
// stopped at, then run again or undone; undo itself killed and run again; a full disk.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "PatchApply.h"
#include "PatchFixture.h"
#include "PatchUndo.h"

namespace kestrune {
namespace {

using test::DescribeTree;
using test::Exists;
using test::PatchFixture;
using test::Why;

bool RunCommand(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class PatchKill : public PatchFixture {
  public:
    // The folder as it was before the patch, and no backup.
    void Reset() {
        ASSERT_TRUE(RunCommand("rm -rf " + Dir() + " " + Backup()));
        box_.AddFolder("dir");
        test::CopyTree(before_.Root(), Dir());
    }

    // Runs `work` in a child killed at its `stopAt`-th stop point (0: never); the points it passed.
    int KilledAt(int stopAt, const std::function<void()>& work) {
        const auto child = test::RunInChild([&]() -> std::string {
            int points = 0;
            ApplyHooks().at = [&](std::string_view) {
                if (++points == stopAt) ::kill(::getpid(), SIGKILL);
            };
            work();
            return std::to_string(points);
        });
        if (stopAt == 0) {
            EXPECT_TRUE(child.exited) << child.signal;
            return std::stoi(child.output);
        }
        EXPECT_EQ(child.signal, SIGKILL) << "stop point " << stopAt << " was never reached";
        return stopAt;
    }
};

// Whatever point an apply is killed at, running it again finishes it, and undo instead restores
// the folder as it was; an undo killed at any point, run again, restores it too.
TEST_F(PatchKill, AtEveryPointASecondRunFinishesOrUndoRestores) {
    Write(items_);
    const std::string pristine = DescribeTree(Dir(), false);
    const int points = KilledAt(0, [&] { (void)Apply(); });
    ASSERT_GT(points, 10);
    Reset();
    for (int k = 1; k <= points; ++k) {
        SCOPED_TRACE("killed at stop point " + std::to_string(k) + " of " + std::to_string(points));
        KilledAt(k, [&] { (void)Apply(); });
        const TApplyOutcome again = Apply();
        ASSERT_TRUE(again.end == TApplyEnd::Done || again.end == TApplyEnd::AlreadyApplied)
            << Why(again);
        ExpectPatched();

        Reset();
        KilledAt(k, [&] { (void)Apply(); });
        const TUndoOutcome undone = Undo();
        ASSERT_TRUE(undone.end == TUndoEnd::Done || undone.end == TUndoEnd::NothingApplied)
            << static_cast<int>(undone.end) << " " << undone.error << " " << undone.errorWhere;
        EXPECT_TRUE(undone.left.empty());
        EXPECT_EQ(DescribeTree(Dir(), false), pristine);
        EXPECT_FALSE(Exists(Dir() + "/" + std::string(kApplyFolderName)));
        Reset();
    }

    // Undo killed at each of its points, then run again.
    ASSERT_EQ(Apply().end, TApplyEnd::Done);
    const int undoPoints = KilledAt(0, [&] { (void)Undo(); });
    ASSERT_GT(undoPoints, 3);
    for (int k = 1; k <= undoPoints; ++k) {
        SCOPED_TRACE("undo killed at stop point " + std::to_string(k));
        Reset();
        ASSERT_EQ(Apply().end, TApplyEnd::Done);
        KilledAt(k, [&] { (void)Undo(); });
        ASSERT_EQ(Undo().end, TUndoEnd::Done);
        EXPECT_EQ(DescribeTree(Dir(), false), pristine);
    }
}

// A stop asked for by the tick (Ctrl+C) before anything is placed leaves the folder untouched.
TEST_F(PatchFixture, AStopBeforePlacingChangesNothing) {
    Write(items_);
    const std::string old = DescribeTree(Dir());
    for (const TApplyStage stopIn :
         {TApplyStage::Checking, TApplyStage::Staging, TApplyStage::KeepingBackup}) {
        const TFd patch(::open(Patch().c_str(), O_RDONLY | O_CLOEXEC));
        TApplyRequest request;
        request.root = Dir();
        request.backup = Backup();
        const TApplyOutcome outcome =
            ApplyPatch(patch.Get(), request,
                       [&](TApplyStage stage, const TExportProgress&) { return stage != stopIn; });
        EXPECT_EQ(outcome.end, TApplyEnd::Stopped);
        EXPECT_FALSE(outcome.placed);
        EXPECT_EQ(DescribeTree(Dir()), old);
        EXPECT_FALSE(Exists(Backup())) << "a backup begun and given up";
    }
}

// A file system that fills up while the files are staged: the apply fails with ENOSPC, before
// anything is placed, and the folder is as it was, the work folder gone.
TEST_F(PatchFixture, AFullDiskStopsTheApplyWithNothingChanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
    const std::string image = box_.Path("fs.img"), mount = box_.Path("mnt");
    box_.AddFolder("mnt");
    if (!RunCommand("truncate -s 8M " + image) || !RunCommand("mkfs.ext4 -q -F " + image))
        GTEST_SKIP() << "cannot make an ext4 image (mkfs.ext4 missing?)";
    // A file larger than the image, added to the patch.
    after_.AddFile("big.bin", test::kNew, std::string(12u << 20, 'x'));
    manifest_ = test::ManifestOf(before_.Root(), after_.Root());
    Write(test::PatchItems(manifest_, after_.Root()));
    const std::string patchFile = Patch(), from = before_.Root();
    const auto child = test::RunInChild(
        [&]() -> std::string {
            if (::unshare(CLONE_NEWNS) != 0)
                return std::string("SKIP unshare: ") + std::strerror(errno);
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("SKIP mount --make-rprivate: ") + std::strerror(errno);
            if (!RunCommand("mount -o loop " + image + " " + mount))
                return "SKIP cannot loop-mount an ext4 image";
            const std::string dir = mount + "/dir";
            if (!RunCommand("mkdir " + dir) || !RunCommand("cp -a " + from + "/. " + dir + "/"))
                return "cannot copy the tree";
            const std::string old = DescribeTree(dir);
            const TFd patch(::open(patchFile.c_str(), O_RDONLY | O_CLOEXEC));
            TApplyRequest request;
            request.root = dir;
            request.backup = mount + "/backup";
            const TApplyOutcome outcome = ApplyPatch(patch.Get(), request);
            std::string report;
            if (outcome.end != TApplyEnd::Failed || outcome.error != ENOSPC)
                report += "ended " + std::to_string(static_cast<int>(outcome.end)) + ": " +
                          Why(outcome) + "\n";
            if (outcome.placed) report += "placed something\n";
            if (DescribeTree(dir) != old) report += "the folder changed\n";
            ::umount(mount.c_str());
            return report.empty() ? "unchanged" : report;
        },
        60);
    ASSERT_TRUE(child.exited) << "signal " << child.signal;
    if (child.output.rfind("SKIP ", 0) == 0) GTEST_SKIP() << child.output;
    EXPECT_EQ(child.output, "unchanged");
}

}  // namespace
}  // namespace kestrune
