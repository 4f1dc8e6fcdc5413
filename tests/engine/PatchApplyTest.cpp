// The apply of a patch in one file: every kind of entry placed as the patched tree holds it, from
// each archive format; a second apply; local edits, --force, --dry-run, verify's answers, undo;
// and every kind of hostile archive refused with nothing changed.

#include "PatchApply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PatchCheck.h"
#include "PatchFixture.h"
#include "PatchTestSupport.h"
#include "PatchUndo.h"
#include "TempTree.h"

namespace kestrune {
namespace {

using test::At;
using test::DescribeTree;
using test::Exists;
using test::kNew;
using test::kOld;
using test::PatchFixture;
using test::TArchiveItem;
using test::TArchiveKind;
using test::TTempTree;
using test::UtcTime;
using test::Why;

// Returns a reference to the first item with this name, so a twist edits the item in place; a name
// that is not there throws, which fails the test rather than letting a twist quietly change
// nothing.
TArchiveItem& Named(std::vector<TArchiveItem>& items, const std::string& name) {
    for (TArchiveItem& item : items)
        if (item.name == name) return item;
    throw std::runtime_error("no item " + name);
}

// Changes a byte of the first file the archive holds after its manifest.
void PatchHostileBytes(std::vector<TArchiveItem>& items) {
    // Starts at 1 because items[0] is the manifest. Empty files are passed over since there is no
    // first byte to flip, and only one file is changed before returning.
    for (std::size_t i = 1; i < items.size(); ++i) {
        if (S_ISREG(items[i].st.st_mode) && !items[i].bytes.empty()) {
            items[i].bytes[0] ^= 1;
            return;
        }
    }
}

// Runs each test body once per archive format named in the instantiation below.
class PatchFormats : public PatchFixture, public ::testing::WithParamInterface<TArchiveKind> {};

TEST_P(PatchFormats, ApplyPlacesEveryEntryAsThePatchedTreeHoldsIt) {
    // Writes the fixture's items in the format under test, so every format must carry the same
    // entries to the same result.
    Write(items_, GetParam());
    // A picture of the unpatched source tree, to show the apply reads from the archive only and
    // leaves that tree alone.
    const std::string untouched = DescribeTree(before_.Root());
    const TApplyOutcome outcome = Apply();
    ASSERT_EQ(outcome.end, TApplyEnd::Done) << Why(outcome);
    EXPECT_TRUE(outcome.failures.empty());
    ExpectPatched();
    // The backup holds what was replaced or removed, at its place.
    EXPECT_EQ(test::ReadWholeFile(Backup() + "/conf/app.conf"), "old contents");
    EXPECT_EQ(test::ReadWholeFile(Backup() + "/gone/a.txt"), "gone with its folder");
    EXPECT_EQ(test::LinkTargetOf(Backup() + "/lib/current"), "libapp.so.1");
    // keep.txt is neither replaced nor removed, so it must not appear in the backup.
    EXPECT_FALSE(Exists(Backup() + "/keep.txt"));
    EXPECT_EQ(DescribeTree(before_.Root()), untouched);
}

// Indexes kNames by the enum's value, so the array follows the enum's numeric order, not the order
// of Values below, where Zip comes fourth. The result becomes part of each test's name.
std::string KindName(const ::testing::TestParamInfo<TArchiveKind>& info) {
    static const char* const kNames[] = {"Pax", "Zip", "TarGz", "TarZst", "Cpio"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Archives, PatchFormats,
                         ::testing::Values(TArchiveKind::Pax, TArchiveKind::TarGz,
                                           TArchiveKind::TarZst, TArchiveKind::Zip,
                                           TArchiveKind::Cpio),
                         KindName);

// The archive asks for setuid; 07777 keeps the permission and special bits without the type. Root
// keeps 04755, while any other user gets 0755 with the set-id bit dropped.
TEST_F(PatchFixture, SetIdBitsStayOnlyWithTheirOwner) {
    Named(items_, "bin/suid").st.st_mode = S_IFREG | 04755;
    Write(items_);
    ASSERT_EQ(Apply().end, TApplyEnd::Done);
    const mode_t mode = test::LstatOf(Dir() + "/bin/suid")->st_mode & 07777;
    EXPECT_EQ(mode, ::geteuid() == 0 ? 04755u : 0755u);
}

// DescribeTree of the box root, not just the folder, so a second apply that touched the backup or
// left a work folder would also show up.
TEST_F(PatchFixture, ASecondApplyChangesNothing) {
    Write(items_);
    ASSERT_EQ(Apply().end, TApplyEnd::Done);
    const std::string patched = DescribeTree(box_.Root());
    const TApplyOutcome again = Apply();
    EXPECT_EQ(again.end, TApplyEnd::AlreadyApplied);
    EXPECT_EQ(DescribeTree(box_.Root()), patched);
}

// The edited file gets the old time, and its parent folder's time is set back after writing, so
// content is the only thing that differs from the unpatched tree.
TEST_F(PatchFixture, ALocallyEditedFileStopsTheApplyWithNothingChanged) {
    Write(items_);
    box_.AddFile("dir/conf/app.conf", kOld, "edited here");
    box_.SetTime("dir/conf", kOld);
    const std::string edited = DescribeTree(box_.Root());
    const std::string editedDir = DescribeTree(Dir());
    const TApplyOutcome outcome = Apply();
    ASSERT_EQ(outcome.end, TApplyEnd::Conflicts);
    ASSERT_EQ(outcome.check.Conflicts().size(), 1u);
    // Conflicts() yields indices that serve both manifest.entries and check.paths. Size 11 is the
    // length of "edited here".
    const std::size_t i = outcome.check.Conflicts()[0];
    EXPECT_EQ(outcome.manifest.entries[i].name, "conf/app.conf");
    EXPECT_EQ(outcome.check.paths[i].found.kind, TFoundKind::File);
    EXPECT_EQ(outcome.check.paths[i].found.size, 11u);
    EXPECT_EQ(DescribeTree(box_.Root()), edited) << "no backup, no work folder, no change";

    // --force applies it, says what it overrode, and undo brings the edit back.
    const TApplyOutcome forced = Apply(true);
    ASSERT_EQ(forced.end, TApplyEnd::Done);
    // Only the one conflicting entry is listed as overridden, by the same index the check
    // reported.
    EXPECT_EQ(forced.overridden, std::vector<std::size_t>{i});
    EXPECT_EQ(test::ReadWholeFile(Dir() + "/conf/app.conf"), "new contents, longer");
    // The forced apply backed up the edited file rather than the original, so undo brings back the
    // edit, and the whole folder matches editedDir.
    ASSERT_EQ(Undo().end, TUndoEnd::Done);
    EXPECT_EQ(DescribeTree(Dir()), editedDir);
    EXPECT_EQ(test::ReadWholeFile(Dir() + "/conf/app.conf"), "edited here");
}

TEST_F(PatchFixture, UndoPutsBackTheExactOldStateAndCanRunAgain) {
    Write(items_);
    const std::string old = DescribeTree(Dir());
    // The folder's own mtime, taken before the apply. Seconds and nanoseconds are compared
    // separately below, so a restore that drops sub-second precision fails.
    const std::timespec oldTime = test::LstatOf(Dir())->st_mtim;
    ASSERT_EQ(Apply().end, TApplyEnd::Done);
    const TUndoOutcome undone = Undo();
    ASSERT_EQ(undone.end, TUndoEnd::Done) << undone.error << " " << undone.errorWhere;
    EXPECT_TRUE(undone.left.empty());
    EXPECT_EQ(DescribeTree(Dir()), old);
    // The folder's own time too, which the work folder and the top entries changed.
    EXPECT_EQ(test::LstatOf(Dir())->st_mtim.tv_nsec, oldTime.tv_nsec);
    EXPECT_EQ(test::LstatOf(Dir())->st_mtim.tv_sec, oldTime.tv_sec);
    // A second undo of an already undone patch still ends Done and changes nothing.
    ASSERT_EQ(Undo().end, TUndoEnd::Done);
    EXPECT_EQ(DescribeTree(Dir()), old);
    // And the patch applies once more, kept in a backup of its own.
    EXPECT_EQ(Apply().end, TApplyEnd::Failed) << "the first backup is not overwritten";
    EXPECT_EQ(DescribeTree(Dir()), old);
    // The third argument gives a fresh backup path, which the default one, still present from the
    // first apply, does not allow.
    ASSERT_EQ(Apply(false, false, box_.Path("second")).end, TApplyEnd::Done);
    ExpectPatched();
}

// A backup on another file system than the folder's holds copies, not hard links, and undo puts
// them back as they were.
TEST_F(PatchFixture, ABackupOnAnotherFileSystemIsACopy) {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
    char shm[] = "/dev/shm/kestrune-test-XXXXXX";
    if (::mkdtemp(shm) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const std::string backup = std::string(shm) + "/backup";
    struct stat a {
    }, b{};
    // Equal st_dev means both sit on one file system, where the cross-device case cannot happen,
    // so the test is skipped.
    if (::stat(shm, &a) != 0 || ::stat(Dir().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        ::rmdir(shm);
        GTEST_SKIP() << "/dev/shm is on the folder's own file system";
    }
    Write(items_);
    const std::string old = DescribeTree(Dir());
    const TApplyOutcome outcome = Apply(false, false, backup);
    EXPECT_EQ(outcome.end, TApplyEnd::Done) << Why(outcome);
    // The backed-up conf subtree must match the original exactly, since a hard link across file
    // systems is impossible and a copy must stand in for it.
    EXPECT_EQ(DescribeTree(backup + "/conf", true), DescribeTree(before_.Path("conf"), true));
    TUndoRequest request;
    request.backup = backup;
    request.root = Dir();
    EXPECT_EQ(UndoPatch(request).end, TUndoEnd::Done);
    EXPECT_EQ(DescribeTree(Dir()), old);
    // The temporary folder sits outside the fixture's box, so the test removes it itself.
    EXPECT_EQ(std::system(("rm -rf " + std::string(shm)).c_str()), 0);
}

// After the apply, one added file is edited and a stranger file is put in an added folder. Undo
// restores the rest but leaves these, reporting the file and both folders that still hold the
// stranger.
TEST_F(PatchFixture, UndoLeavesWhatWasChangedSinceTheApply) {
    Write(items_);
    ASSERT_EQ(Apply().end, TApplyEnd::Done);
    box_.AddFile("dir/lib/libapp.so.2", kNew, "edited after the patch");
    box_.AddFile("dir/share/new/mine", kNew, "put there by hand");
    const TUndoOutcome undone = Undo();
    ASSERT_EQ(undone.end, TUndoEnd::Done);
    std::vector<std::string> left;
    for (const TApplyFailure& f : undone.left)
        left.push_back(undone.manifest.entries[f.entry].name);
    EXPECT_EQ(test::Sorted(left),
              (std::vector<std::string>{"lib/libapp.so.2", "share/", "share/new/"}));
    EXPECT_EQ(test::ReadWholeFile(Dir() + "/lib/libapp.so.2"), "edited after the patch");
    EXPECT_EQ(test::ReadWholeFile(Dir() + "/conf/app.conf"), "old contents");
}

// A dry run ends DryRun with the whole box untouched. After one byte is flipped, it ends Refused,
// which shows the bytes are checked against their digests and not just the headers.
TEST_F(PatchFixture, ADryRunChecksTheArchiveAndChangesNothing) {
    Write(items_);
    const std::string old = DescribeTree(box_.Root());
    const TApplyOutcome outcome = Apply(false, true);
    EXPECT_EQ(outcome.end, TApplyEnd::DryRun);
    EXPECT_EQ(DescribeTree(box_.Root()), old);
    PatchHostileBytes(items_);  // a dry run reads every entry's bytes too
    Write(items_);
    const std::string dir = DescribeTree(Dir());
    EXPECT_EQ(Apply(false, true).end, TApplyEnd::Refused);
    EXPECT_EQ(DescribeTree(Dir()), dir);
}

// Verify reports pristine before and applied after. An unrelated file does not change that.
// Putting one path back as it was makes the tree neither, yet that path is no conflict, since it
// matches the patch's before state.
TEST_F(PatchFixture, VerifyTellsAfterBeforeAndNeither) {
    Write(items_);
    EXPECT_TRUE(Verify().check.Pristine());
    EXPECT_FALSE(Verify().check.Applied());
    ASSERT_EQ(Apply().end, TApplyEnd::Done);
    EXPECT_TRUE(Verify().check.Applied());
    box_.AddFile("dir/keep.txt", kOld, "unrelated to the patch");  // not its business
    EXPECT_TRUE(Verify().check.Applied());
    box_.AddFile("dir/conf/app.conf", kOld, "old contents");  // one path back as before
    const TApplyOutcome mixed = Verify();
    EXPECT_FALSE(mixed.check.Applied());
    EXPECT_FALSE(mixed.check.Pristine());
    EXPECT_TRUE(mixed.check.Conflicts().empty());
}

// Two names that differ only in case. The second argument of CheckNames decides whether that
// clashes. When it does, the fault names the entry met first as `other`.
TEST(PatchNames, CaseClashesCountOnlyWhereTheFileSystemFoldsCase) {
    TPatchManifest manifest;
    for (const char* name : {"Docs/README", "docs/readme"}) {
        TPatchEntry entry;
        entry.name = name;
        entry.action = TPatchAction::Add;
        entry.after = TPatchState{S_IFREG | 0644, 1, TDigest{}, std::nullopt, {}};
        manifest.entries.push_back(entry);
    }
    EXPECT_FALSE(CheckNames(manifest, false));
    const auto fault = CheckNames(manifest, true);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->kind, TNameFaultKind::CaseClash);
    EXPECT_EQ(fault->other, "Docs/README");
}

// A hostile or broken archive: the fixture's patch twisted one way. Each is refused before
// anything is placed, and the folder, its surroundings included, stays as it was.
struct THostileCase {
    // Used as the test's name by the instantiation at the end of the file.
    const char* label;
    // Changes the fixture's folder, the manifest and the archive items before the archive is
    // written. A manifest change reaches the archive only through a rewritten items[0].
    std::function<void(PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>&)> twist;
    // When set, the refusal must be this archive fault; when unset, nameFault gives the name fault
    // the check must report instead.
    std::optional<TArchiveFaultKind> fault;  // or, unset, a name fault:
    std::optional<TNameFaultKind> nameFault = std::nullopt;
};

class PatchHostile : public PatchFixture, public ::testing::WithParamInterface<THostileCase> {};

// Adds to the manifest and the archive a file named `name` holding `bytes`.
void AddFile(TPatchManifest& manifest, std::vector<TArchiveItem>& items, const std::string& name,
             const std::string& bytes) {
    // Both halves are added: the manifest entry and the archive item. Callers must still rewrite
    // the manifest item with Remanifest for the archive to list the new entry.
    TPatchEntry entry;
    entry.name = name;
    entry.action = TPatchAction::Add;
    entry.after = TPatchState{S_IFREG | 0644, bytes.size(), TDigest{}, kNew, {}};
    manifest.entries.push_back(entry);
    TArchiveItem item;
    item.name = name;
    item.st.st_mode = S_IFREG | 0644;
    item.bytes = bytes;
    items.push_back(item);
}

// items[0] holds the manifest, so rewriting it from the edited manifest is what carries manifest
// changes into the archive.
void Remanifest(const TPatchManifest& manifest, std::vector<TArchiveItem>& items) {
    items[0] = test::ManifestItem(FormatPatchManifest(manifest));
}

TArchiveItem Special(const char* name, mode_t type) {
    TArchiveItem item;
    item.name = name;
    item.st.st_mode = type | 0644;
    item.st.st_rdev = makedev(1, 3);
    return item;
}

// Each case bends the fixture's valid patch one way and names the single fault that must refuse
// it.
const THostileCase kHostile[] = {
    {"ClimbingOut",
     [](PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>& items) {
         TArchiveItem item;
         // The manifest is left unchanged, so this item is refused as not in the manifest before
         // its climbing name matters.
         item.name = "../escaped";
         item.st.st_mode = S_IFREG | 0644;
         item.bytes = "out";
         items.push_back(item);
     },
     TArchiveFaultKind::NotInManifest},
    {"AbsoluteName",
     [](PatchFixture& f, TPatchManifest&, std::vector<TArchiveItem>& items) {
         TArchiveItem item;
         item.name = f.box_.Path("escaped");
         item.st.st_mode = S_IFREG | 0644;
         // Inserted right after the manifest, so it is the first entry read after it.
         items.insert(items.begin() + 1, item);
     },
     TArchiveFaultKind::NotInManifest},
    {"ManifestClimbingOut",
     [](PatchFixture&, TPatchManifest& manifest, std::vector<TArchiveItem>& items) {
         // Here the manifest itself carries the climbing name, so the manifest is what gets
         // refused.
         manifest.entries[1].name = "../escaped";
         std::string text = FormatPatchManifest(manifest);
         items[0] = test::ManifestItem(text);
     },
     TArchiveFaultKind::BadManifest},
    {"BelowALinkOfThePatch",
     [](PatchFixture& f, TPatchManifest& manifest, std::vector<TArchiveItem>& items) {
         TPatchEntry link;
         link.name = "out";
         link.action = TPatchAction::Add;
         // A link the patch adds, pointing at the box's absolute root. A file then placed below it
         // would land outside the folder.
         link.after = TPatchState{S_IFLNK | 0777, 0, std::nullopt, kNew, f.box_.Root()};
         manifest.entries.push_back(link);
         TArchiveItem item;
         item.name = "out";
         item.st.st_mode = S_IFLNK | 0777;
         item.linkTarget = f.box_.Root();
         items.push_back(item);
         AddFile(manifest, items, "out/escaped", "through the link");
         Remanifest(manifest, items);
     },
     std::nullopt, TNameFaultKind::BelowPatchLink},
    {"BelowALinkOfTheFolder",
     [](PatchFixture& f, TPatchManifest& manifest, std::vector<TArchiveItem>& items) {
         // The link already exists in the folder, not in the patch, and a new entry is named below
         // it.
         f.box_.AddLink("dir/out", f.box_.Root(), kOld);
         AddFile(manifest, items, "out/escaped", "through the link");
         Remanifest(manifest, items);
     },
     std::nullopt, TNameFaultKind::BelowFolderLink},
    {"ReservedName",
     [](PatchFixture&, TPatchManifest& manifest, std::vector<TArchiveItem>& items) {
         AddFile(manifest, items, ".kestrune-apply/journal", "a forged journal");
         Remanifest(manifest, items);
     },
     std::nullopt, TNameFaultKind::Reserved},
    {"Device",
     [](PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>& items) {
         items.push_back(Special("dev-null", S_IFCHR));
     },
     TArchiveFaultKind::Special},
    {"Fifo",
     [](PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>& items) {
         items.push_back(Special("fifo", S_IFIFO));
     },
     TArchiveFaultKind::Special},
    {"HardLink",
     [](PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>& items) {
         TArchiveItem& item = Named(items, "lib/libapp.so.2");
         // The bytes are cleared so the entry is a hard link to keep.txt and nothing else.
         item.hardLink = "keep.txt";
         item.bytes.clear();
     },
     TArchiveFaultKind::HardLink},
    {"NotInTheManifest",
     [](PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>& items) {
         TArchiveItem item;
         item.name = "keep.txt";
         item.st.st_mode = S_IFREG | 0644;
         item.bytes = "overwritten";
         items.push_back(item);
     },
     TArchiveFaultKind::NotInManifest},
    {"OfAnotherType",
     [](PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>& items) {
         TArchiveItem& item = Named(items, "lib/libapp.so.2");
         item.st.st_mode = S_IFLNK | 0777;
         item.linkTarget = "/etc/passwd";
         item.bytes.clear();
     },
     TArchiveFaultKind::WrongType},
    {"SecondManifest",
     [](PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>& items) {
         // A copy of the manifest appended at the end of the archive.
         items.push_back(items[0]);
     },
     TArchiveFaultKind::SecondManifest},
    {"ManifestNotFirst",
     [](PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>& items) {
         // The first item is no longer the manifest, which counts as no manifest at all, not as a
         // misplaced one.
         std::swap(items[0], items[1]);
     },
     TArchiveFaultKind::NoManifest},
    {"SizeLongerThanTheManifestSays",
     [](PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>& items) {
         Named(items, "lib/libapp.so.2").bytes += " and more";
     },
     TArchiveFaultKind::SizeDiffers},
    {"HeaderLyingAboutItsSize",
     [](PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>& items) {
         // The header claims 4 bytes while the item holds more.
         Named(items, "lib/libapp.so.2").declaredSize = 4;
     },
     TArchiveFaultKind::SizeDiffers},
    {"BytesOtherThanTheDigest",
     [](PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>& items) {
         // Flipping 0x20 keeps the length, so only the digest can tell the bytes apart.
         Named(items, "conf/app.conf").bytes[0] ^= 0x20;
     },
     TArchiveFaultKind::DigestDiffers},
    {"LinkElsewhere",
     [](PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>& items) {
         Named(items, "lib/current").linkTarget = "/etc/shadow";
     },
     TArchiveFaultKind::LinkDiffers},
    {"EntryMissing",
     [](PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>& items) {
         // Drops the archive's last item while the manifest still lists it.
         items.erase(items.begin() + static_cast<long>(items.size()) - 1);
     },
     TArchiveFaultKind::Missing},
    {"ATwiceStagedEntry",
     [](PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>& items) {
         // The same entry appears twice in the archive.
         items.push_back(Named(items, "conf/app.conf"));
     },
     TArchiveFaultKind::Twice},
    {"NotAnArchive",
     [](PatchFixture&, TPatchManifest&, std::vector<TArchiveItem>& items) { items.clear(); },
     TArchiveFaultKind::Unreadable},
};

TEST_P(PatchHostile, IsRefusedWithNothingChanged) {
    const THostileCase& c = GetParam();
    c.twist(*this, manifest_, items_);
    // A twist that empties the items stands for no archive, so a plain text file named patch.tar
    // takes its place.
    if (items_.empty()) {
        box_.AddFile("patch.tar", kOld, "plain text, no archive at all");
    } else {
        Write(items_);
    }
    // The whole box is described, not just the folder, so a write beside it or into the backup
    // would also show.
    const std::string old = DescribeTree(box_.Root());
    const TApplyOutcome outcome = Apply();
    ASSERT_EQ(outcome.end, TApplyEnd::Refused);
    if (c.fault) {
        ASSERT_TRUE(outcome.archiveFault);
        EXPECT_EQ(outcome.archiveFault->kind, *c.fault) << outcome.archiveFault->name;
    } else {
        ASSERT_TRUE(outcome.check.fault);
        EXPECT_EQ(outcome.check.fault->kind, *c.nameFault);
    }
    EXPECT_FALSE(outcome.placed);
    EXPECT_EQ(DescribeTree(box_.Root()), old);
    EXPECT_FALSE(Exists(box_.Path("escaped")));
    // Forced or not.
    EXPECT_EQ(Apply(true).end, TApplyEnd::Refused);
    EXPECT_EQ(DescribeTree(box_.Root()), old);
}

// Each case's label names its test instance.
INSTANTIATE_TEST_SUITE_P(Archives, PatchHostile, ::testing::ValuesIn(kHostile),
                         [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace kestrune
