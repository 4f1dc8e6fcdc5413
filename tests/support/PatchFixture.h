#pragma once

// The apply's test fixture: a tree before and after a patch with every kind of change, the patch
// written from them, and the folder to apply it to.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PatchApply.h"
#include "PatchCheck.h"
#include "PatchTestSupport.h"
#include "PatchUndo.h"
#include "TempTree.h"

namespace kestrune::test {

inline const std::timespec kOld = At(UtcTime(2023, 1, 2, 3, 4, 5), 123456789);
inline const std::timespec kNew = At(UtcTime(2024, 6, 7, 8, 9, 10), 987654321);

// A tree before and after a patch with every kind of change: a file replaced, added, removed, a
// link retargeted, an executable and a set-user-ID file added, a new empty folder and a new
// folder with a file, a removed folder with its file, a file that becomes a folder and a folder
// that becomes a file. The folder to patch is a copy of the tree before, in a box of its own, so
// that the default backup lands beside it in the box.
// Why an apply ended as it did, for a failure's message.
inline std::string Why(const TApplyOutcome& outcome) {
    std::string why = "error " + std::to_string(outcome.error) + " at " + outcome.errorWhere;
    if (outcome.archiveFault)
        why += "; archive fault " + std::to_string(static_cast<int>(outcome.archiveFault->kind)) +
               " " + outcome.archiveFault->name + " " + outcome.archiveFault->detail;
    if (outcome.check.fault)
        why += "; name fault " + std::to_string(static_cast<int>(outcome.check.fault->kind));
    return why;
}

class PatchFixture : public ::testing::Test {
  public:
    void SetUp() override {
        before_.Add({{"keep.txt", kOld, "kept as it is"},
                     {"conf/app.conf", kOld, "old contents"},
                     {"lib/old.so", kOld, "removed"},
                     {"lib/libapp.so.1", kOld, "version one"},
                     {"gone/a.txt", kOld, "gone with its folder"},
                     {"tofolder", kOld, "a file that becomes a folder"},
                     {"fromfolder/y", kOld, "in a folder that becomes a file"}});
        before_.AddLink("lib/current", "libapp.so.1", kOld);
        for (const char* folder : {"conf", "lib", "gone", "fromfolder"})
            before_.SetTime(folder, kOld);

        after_.Add({{"keep.txt", kOld, "kept as it is"},
                    {"conf/app.conf", kNew, "new contents, longer"},
                    {"lib/libapp.so.1", kOld, "version one"},
                    {"lib/libapp.so.2", kNew, "version two"},
                    {"share/docs/readme", kNew, "read me"},
                    {"tofolder/x", kNew, "in the new folder"},
                    {"fromfolder", kNew, "a file where a folder was"},
                    {"bin/suid", kNew, "set-user-ID"}});
        after_.AddFolder("share/new");
        after_.AddLink("lib/current", "libapp.so.2", kNew);
        after_.Chmod("lib/libapp.so.2", 0755);
        // Only root can keep a set-user-ID bit: nobody's patched tree has none.
        after_.Chmod("bin/suid", ::geteuid() == 0 ? 04755 : 0755);
        after_.Chmod("share/new", 0750);
        for (const char* folder :
             {"share/new", "share/docs", "share", "tofolder", "bin", "conf", "lib"})
            after_.SetTime(folder, kNew);

        box_.AddFolder("dir");
        test::CopyTree(before_.Root(), Dir());
        manifest_ = test::ManifestOf(before_.Root(), after_.Root());
        items_ = test::PatchItems(manifest_, after_.Root());
    }

    std::string Dir() const { return box_.Path("dir"); }
    std::string Backup() const { return box_.Path("backup"); }
    std::string Patch() const { return box_.Path("patch.tar"); }

    void Write(const std::vector<TArchiveItem>& items, TArchiveKind kind = TArchiveKind::Pax) {
        test::WriteArchive(Patch(), items, kind);
    }

    TApplyOutcome Apply(bool force = false, bool dryRun = false, std::string backup = {}) {
        const TFd patch(::open(Patch().c_str(), O_RDONLY | O_CLOEXEC));
        TApplyRequest request;
        request.root = Dir();
        request.backup = backup.empty() ? Backup() : backup;
        request.force = force;
        request.dryRun = dryRun;
        return ApplyPatch(patch.Get(), request);
    }

    TUndoOutcome Undo() {
        TUndoRequest request;
        request.backup = Backup();
        request.root = Dir();
        return UndoPatch(request);
    }

    TApplyOutcome Verify() {
        const TFd patch(::open(Patch().c_str(), O_RDONLY | O_CLOEXEC));
        return VerifyPatch(patch.Get(), Dir());
    }

    // The tree after, as the patch must leave the folder: folder times only where the patch
    // created the folder (those it only changed entries in get the time of the change).
    void ExpectPatched() {
        EXPECT_EQ(DescribeTree(Dir(), false), DescribeTree(after_.Root(), false));
        for (const char* folder : {"share/new", "share/docs", "share", "tofolder", "bin"}) {
            EXPECT_EQ(test::LstatOf(Dir() + "/" + folder)->st_mtim.tv_nsec, kNew.tv_nsec) << folder;
            EXPECT_EQ(test::LstatOf(Dir() + "/" + folder)->st_mtim.tv_sec, kNew.tv_sec) << folder;
        }
        EXPECT_FALSE(Exists(Dir() + "/" + std::string(kApplyFolderName)));
    }

    TTempTree before_, after_, box_;
    TPatchManifest manifest_;
    std::vector<TArchiveItem> items_;
};

}  // namespace kestrune::test
