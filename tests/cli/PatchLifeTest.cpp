// A patch's whole life through the real program, on real trees: a synthetic install with every
// kind of entry and a real npm upgrade are snapshotted with digests, patched, packed into one
// file and applied to pristine copies, which must then hold the patched tree entry for entry;
// applied again, over local edits, dry, verified, undone, and killed at many points of the apply.
// The engine's own tests cover the hostile archives, the checks one by one and the journal.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PatchTree.h"
#include "ProgramRun.h"
#include "TempTree.h"
#include "TreeState.h"

namespace kestrune {
namespace {

using test::CaptureTree;
using test::Lines;
using test::RunProgram;
using test::Shell;
using test::TCompareTrees;
using test::TreeDifferences;
using test::TRun;
using test::TTreeState;

std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// cp -a: bytes, modes, times to the nanosecond, links as links and, as root, owners.
void CopyTree(const std::string& from, const std::string& to) {
    const TRun copy = Shell("cp -a " + Quoted(from) + " " + Quoted(to));
    ASSERT_EQ(copy.status, 0) << copy.err;
}

// Every entry, every folder's time included: what a run that must change nothing leaves.
TCompareTrees Exactly() {
    TCompareTrees how;
    how.allFolderTimes = true;
    return how;
}

std::string Difference(const TTreeState& expected, const TTreeState& actual,
                       const TCompareTrees& how) {
    return Lines(TreeDifferences(expected, actual, how));
}

// The comparer every test below leans on: each way a tree can differ is one line, and a
// folder's time counts only where asked.
TEST(TreeStateTest, EachDifferenceIsOneLineAndFolderTimesOnlyWhereAsked) {
    const test::TTempTree tree;
    test::TTreeWriter w(tree.Root());
    const std::timespec t = test::kReleaseOneTime;
    w.File("bytes", "aaaa", t);
    w.File("mode", "x", t);
    w.File("time", "x", t);
    w.File("size", "x", t);
    w.File("type", "x", t);
    w.File("gone", "x", t);
    w.Link("link", "a", t);
    w.Folder("folder");
    w.Time("folder", t);
    const TTreeState before = CaptureTree(tree.Root());
    w.File("bytes", "bbbb", t);
    w.Chmod("mode", 04755);
    w.Time("time", test::At(t.tv_sec, t.tv_nsec + 1));
    w.File("size", "xx", t);
    w.Remove("type");
    w.Link("type", "x", t);
    w.Remove("gone");
    w.File("extra", "x", t);
    w.Remove("link");
    w.Link("link", "b", t);
    w.Time("folder", test::kReleaseTwoTime);
    const TTreeState after = CaptureTree(tree.Root());

    const std::vector<std::string> found = TreeDifferences(before, after);
    EXPECT_EQ(found, (std::vector<std::string>{
                         "bytes: bytes: expected the same, found others",
                         "gone: missing",
                         "link: link: expected a, found b",
                         "mode: mode: expected 0644, found 4755",
                         "size: size: expected 1, found 2",
                         "time: time: expected 1673341200.123456789, found 1673341200.123456790",
                         "type: type: expected 32768, found 40960",
                         "extra: not expected",
                     }))
        << Lines(found);
    TCompareTrees timed;
    timed.timedFolders = {"folder"};
    EXPECT_EQ(TreeDifferences(before, after, timed).size(), found.size() + 1);
    EXPECT_TRUE(TreeDifferences(after, CaptureTree(tree.Root()), Exactly()).empty());
}

// One synthetic install before and after its patch, packed with the real program.
class PatchLifeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = work_.Path("app");
        pristine_ = work_.Path("pristine");
        snapshot_ = work_.Path("before.mtree");
        patch_ = work_.Path("patch.tar");
        std::filesystem::create_directory(app_);
        test::MakeReleaseOne(app_);
        const TRun snapshot = RunProgram({"snapshot", app_, "--digest", "-q", "-o", snapshot_});
        ASSERT_EQ(snapshot.status, 0) << snapshot.err;
        CopyTree(app_, pristine_);
        test::MakeReleaseTwo(app_);
        before_ = CaptureTree(pristine_);
        after_ = CaptureTree(app_);
        // Not root, pack names root the owner of every entry, and apply, which cannot give the
        // files that owner, keeps no set-id bit on them, as cp and tar do.
        if (!test::RunningAsRoot())
            for (const char* name : {"modes/setuid", "modes/setgid"})
                after_.at(name).mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        created_.timedFolders = test::NewFolders(before_, after_);
        const TRun pack = RunProgram({"pack", snapshot_, app_, "-o", patch_, "-q"});
        ASSERT_EQ(pack.status, 0) << pack.err;
    }

    // A fresh copy of the install before the patch.
    std::string Pristine(const std::string& name) {
        std::string path = work_.Path(name);
        CopyTree(pristine_, path);
        return path;
    }

    test::TTempTree work_;
    std::string app_, pristine_, snapshot_, patch_;
    TTreeState before_, after_;
    TCompareTrees created_;  // the folders the patch creates keep their times
};

TEST_F(PatchLifeTest, AppliedToAPristineCopyItGivesThePatchedTreeAndUndoGivesThePristineOne) {
    const std::string target = Pristine("target");
    const std::string backup = work_.Path("backup");
    const TRun verifyBefore = RunProgram({"verify", patch_, target});
    EXPECT_EQ(verifyBefore.status, 1) << verifyBefore.err;

    const TRun apply = RunProgram({"apply", patch_, target, "--backup", backup, "-q"});
    ASSERT_EQ(apply.status, 0) << apply.err;
    EXPECT_EQ(Difference(after_, CaptureTree(target), created_), "");
    const TRun verifyAfter = RunProgram({"verify", patch_, target});
    EXPECT_EQ(verifyAfter.status, 0) << verifyAfter.err;

    // Again: everything is already in place, and nothing is touched, folders' times included.
    const TTreeState applied = CaptureTree(target);
    const TRun again = RunProgram({"apply", patch_, target, "--backup", work_.Path("again")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(Difference(applied, CaptureTree(target), Exactly()), "");

    const TRun undo = RunProgram({"apply", "--undo", backup, target, "-q"});
    ASSERT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(Difference(before_, CaptureTree(target), {}), "");
    EXPECT_EQ(RunProgram({"verify", patch_, target}).status, 1);
}

TEST_F(PatchLifeTest, LocalEditsStopTheApplyWithEveryPathNamedAndChangeNothing) {
    const std::string target = Pristine("target");
    test::TTreeWriter edit(target);
    edit.File("bin/tool", "#!/bin/sh\necho edited here\n", test::kReleaseOneTime, 0755);
    edit.File("old/gone.txt", "edited before its removal\n", test::kReleaseTwoTime);
    edit.File("new/full/deep/file.txt", "the user's own file\n", test::kReleaseTwoTime);
    edit.Time("", test::kReleaseOneTime);
    const TTreeState edited = CaptureTree(target);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"apply", patch_, target, "--backup", work_.Path("b")},
          std::vector<std::string>{"apply", patch_, target, "--dry-run"},
          std::vector<std::string>{"verify", patch_, target}}) {
        SCOPED_TRACE(args[0] + " " + args.back());
        const TRun run = RunProgram(args);
        EXPECT_EQ(run.status, 2) << run.err;
        for (const char* path : {"bin/tool", "old/gone.txt", "new/full/deep/file.txt"})
            EXPECT_NE(run.err.find(path), std::string::npos) << path << " in:\n" << run.err;
        EXPECT_EQ(run.err.find("keep.txt"), std::string::npos) << run.err;
        EXPECT_EQ(Difference(edited, CaptureTree(target), Exactly()), "");
    }
    EXPECT_FALSE(test::Exists(work_.Path("b")));

    // --force overrides the three, says so, and keeps what it replaced for --undo.
    const TRun forced =
        RunProgram({"apply", patch_, target, "--force", "--backup", work_.Path("b"), "-q"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("bin/tool"), std::string::npos) << forced.err;
    // The folders the edit made are the user's: the patch gives times only to those it creates.
    TCompareTrees created;
    created.timedFolders = test::NewFolders(edited, after_);
    EXPECT_EQ(Difference(after_, CaptureTree(target), created), "");
    const TRun undo = RunProgram({"apply", "--undo", work_.Path("b"), target, "-q"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(Difference(edited, CaptureTree(target), {}), "");
}

TEST_F(PatchLifeTest, DryRunsSayWhatTheyWouldDoAndChangeNothing) {
    const std::string target = Pristine("target");
    const TTreeState untouched = CaptureTree(target);
    const TRun dry = RunProgram({"apply", patch_, target, "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    for (const char* path : {"bin/tool", "old/gone.txt", "new/empty", "links/absolute"})
        EXPECT_NE((dry.out + dry.err).find(path), std::string::npos) << path << " in:\n"
                                                                     << dry.out << dry.err;
    EXPECT_EQ(Difference(untouched, CaptureTree(target), Exactly()), "");
    EXPECT_TRUE(
        test::ListFolder(work_.Root()) ==
        (std::vector<std::string>{"app", "before.mtree", "patch.tar", "pristine", "target"}))
        << Lines(test::ListFolder(work_.Root()));

    const std::string backup = work_.Path("backup");
    ASSERT_EQ(RunProgram({"apply", patch_, target, "--backup", backup, "-q"}).status, 0);
    const TTreeState applied = CaptureTree(target);
    const TTreeState kept = CaptureTree(backup);
    const TRun dryUndo = RunProgram({"apply", "--undo", backup, target, "--dry-run"});
    EXPECT_EQ(dryUndo.status, 0) << dryUndo.err;
    EXPECT_NE((dryUndo.out + dryUndo.err).find("bin/tool"), std::string::npos) << dryUndo.out;
    EXPECT_EQ(Difference(applied, CaptureTree(target), Exactly()), "");
    EXPECT_EQ(Difference(kept, CaptureTree(backup), Exactly()), "");
}

// The archive's kinds, chosen by the output's name, and a tar on standard output: each applies to
// the same tree. The default backup lies beside the tree, named after it and the time.
class PatchFormatTest : public PatchLifeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PatchFormatTest, EveryKindAppliesToThePatchedTree) {
    const std::string name = GetParam();
    const std::string patch = work_.Path("patch" + name);
    const TRun pack = name == "-stdout" ? Shell("\"$K\" pack " + Quoted(snapshot_) + " " +
                                                Quoted(app_) + " -q -o - > " + Quoted(patch))
                                        : RunProgram({"pack", snapshot_, app_, "-o", patch, "-q"});
    // A zip's names are UTF-8 (or read in another code page): the one that is not is left out,
    // named, and the rest applies.
    TTreeState expected = after_;
    if (name == ".zip") {
        EXPECT_EQ(pack.status, 1) << pack.err;
        EXPECT_NE(pack.err.find("names/\\317\\360"), std::string::npos) << pack.err;
        expected.erase(test::kCodePageName);
    } else {
        ASSERT_EQ(pack.status, 0) << pack.err;
    }
    const std::string target = Pristine("target");
    const TRun apply = RunProgram({"apply", patch, target, "-q"});
    ASSERT_EQ(apply.status, 0) << apply.err;
    EXPECT_EQ(Difference(expected, CaptureTree(target), created_), "");

    std::vector<std::string> backups;
    const std::regex named(R"(target\.kestrune-backup-[0-9]{8}-[0-9]{6})");
    for (const std::string& entry : test::ListFolder(work_.Root()))
        if (std::regex_match(entry, named)) backups.push_back(entry);
    ASSERT_EQ(backups.size(), 1U) << Lines(test::ListFolder(work_.Root()));
    const TRun undo = RunProgram({"apply", "--undo", work_.Path(backups[0]), target, "-q"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(Difference(before_, CaptureTree(target), {}), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, PatchFormatTest,
                         ::testing::Values(".tar.gz", ".tgz", ".tar.xz", ".tar.zst", ".zip",
                                           "-stdout"),
                         [](const ::testing::TestParamInfo<const char*>& kind) {
                             std::string name;
                             for (const char c : std::string(kind.param))
                                 if (std::isalnum(static_cast<unsigned char>(c)) != 0) name += c;
                             return name;
                         });

// The apply killed with SIGKILL on entering its Nth call of each kind that changes the tree, the
// backup or the journal (strace injects the signal; with threads each counts its own calls), and
// then finished by a second run, or undone: each leaves the patched or the pristine tree exactly.
class PatchKillTest : public PatchLifeTest {
  protected:
    static bool HaveStrace(std::string& why) {
        const TRun probe = Shell("strace -f -qq -o /dev/null true");
        why = probe.err;
        return probe.status == 0;
    }

    // How many calls of each kind one whole apply makes, by strace's own count.
    std::map<std::string, int> CallsOfAnApply() {
        const std::string target = Pristine("counted");
        const std::string counts = work_.Path("counts");
        const TRun run = Shell(
            "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "
            "strace -f -qq -c -U name,calls -o " +
            Quoted(counts) + " -e trace=" + kCalls + " \"$K\" apply " + Quoted(patch_) + " " +
            Quoted(target) + " -q --backup " + Quoted(work_.Path("counted-backup")));
        EXPECT_EQ(run.status, 0) << run.err;
        std::map<std::string, int> calls;
        std::istringstream in(test::ReadWholeFile(counts).value_or(""));
        std::string name;
        for (std::string count; in >> name >> count;)
            if (std::isdigit(static_cast<unsigned char>(count[0])) != 0 && name != "total")
                calls[name] = std::stoi(count);
        std::filesystem::remove_all(target);
        std::filesystem::remove_all(work_.Path("counted-backup"));
        return calls;
    }

    // The apply into `target`, killed on entering the `n`th call of `call`; true when it was
    // (bash says 128 + 9, or is itself the killed process). LeakSanitizer cannot run under a
    // tracer: its leak check is off.
    bool KilledApply(const std::string& target, const std::string& backup, const std::string& call,
                     int n) {
        const TRun run = Shell(
            "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o /dev/null "
            "-e trace=" +
            call + " -e inject=" + call + ":signal=KILL:when=" + std::to_string(n) +
            " \"$K\" apply " + Quoted(patch_) + " " + Quoted(target) + " -q --backup " +
            Quoted(backup));
        const bool killed = run.status == 128 + SIGKILL || run.status == -1;
        EXPECT_TRUE(killed || run.status == 0)
            << call << " " << n << ": " << run.status << " " << run.err;
        return killed;
    }

    static constexpr const char* kCalls =
        "openat,openat2,write,pwrite64,copy_file_range,fsync,fdatasync,syncfs,renameat,renameat2,"
        "linkat,unlinkat,mkdirat,symlinkat,fchmod,fchown,fchownat,utimensat";
};

// Built with a sanitizer, every program runs several times slower: there the test takes every
// fifth of its points, and the ordinary builds take them all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSanitizedStride = 5;
#else
constexpr int kSanitizedStride = 1;
#endif

TEST_F(PatchKillTest, AKilledApplyIsFinishedByASecondRunOrUndoneAtEveryPoint) {
    if (std::string why; !HaveStrace(why)) GTEST_SKIP() << "strace cannot trace here: " << why;
    const std::map<std::string, int> calls = CallsOfAnApply();
    ASSERT_GT(calls.count("renameat2") + calls.count("renameat") + calls.count("linkat"), 0U)
        << "the apply put nothing in place";
    int points = 0, killed = 0, unbacked = 0;
    for (const auto& [call, count] : calls) {
        // Every call that names or removes something, and enough of the rest to reach each phase.
        const bool everyOne = call.starts_with("rename") || call == "linkat" ||
                              call == "unlinkat" || call == "mkdirat" || call == "symlinkat" ||
                              call.find("sync") != std::string::npos;
        const int step = (everyOne ? 1 : std::max(1, count / 8)) * kSanitizedStride;
        for (int n = 1; n <= count; n += step) {
            SCOPED_TRACE(call + " " + std::to_string(n) + " of " + std::to_string(count));
            const bool finish = points++ % 2 == 0;
            const std::string target = Pristine("killed");
            const std::string backup = work_.Path("killed-backup");
            killed += KilledApply(target, backup, call, n);
            const bool backupMade = test::Exists(backup);
            if (finish) {
                const TRun again = RunProgram({"apply", patch_, target, "-q", "--backup", backup});
                EXPECT_EQ(again.status, 0) << again.err;
                EXPECT_EQ(Difference(after_, CaptureTree(target), created_), "");
            } else if (backupMade) {
                const TRun undo = RunProgram({"apply", "--undo", backup, target, "-q"});
                EXPECT_EQ(undo.status, 0) << undo.err;
                EXPECT_EQ(Difference(before_, CaptureTree(target), {}), "");
            } else {
                // Killed before its backup folder was made: nothing but the apply's work folder
                // has changed. The undo removes that folder; where the kill came before the
                // folder was made, it says that it has no backup to read, and a second apply
                // still finishes the job.
                EXPECT_EQ(Difference(before_, CaptureTree(target, {".kestrune-apply"}), Exactly()),
                          "");
                const TRun undo = RunProgram({"apply", "--undo", backup, target, "-q"});
                if (undo.status == 0) {
                    EXPECT_EQ(Difference(before_, CaptureTree(target), Exactly()), "");
                } else {
                    ++unbacked;
                    EXPECT_EQ(undo.status, 2);
                    EXPECT_NE(undo.err.find(backup), std::string::npos) << undo.err;
                    const TRun again =
                        RunProgram({"apply", patch_, target, "-q", "--backup", backup});
                    EXPECT_EQ(again.status, 0) << again.err;
                    EXPECT_EQ(Difference(after_, CaptureTree(target), created_), "");
                }
            }
            if (HasFailure()) return;
            std::filesystem::remove_all(target);
            std::filesystem::remove_all(backup);
        }
    }
    std::cout << "[   info   ] " << killed << " of " << points << " applies killed; " << unbacked
              << " of the undone ones before the apply made its work folder\n";
    EXPECT_GT(killed, points / 2) << "most runs should have been killed on the way";
}

// A real upgrade: npm installs two packages at old versions, the install is snapshotted, npm
// upgrades them (packages added, removed and changed, a link in node_modules/.bin retargeted),
// and the patch of it turns a pristine copy into the upgraded tree and back. The registry must be
// reachable the first time; what npm fetched is kept in the user's cache for the next runs.
std::string NpmCache() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cache != nullptr && *cache != '\0') return std::string(cache) + "/kestrune-tests/npm";
    if (home != nullptr && *home != '\0' && ::access(home, W_OK) == 0)
        return std::string(home) + "/.cache/kestrune-tests/npm";
    return {};
}

TRun Npm(const std::string& app, const std::string& cache, const std::string& packages) {
    return Shell("HOME=" + Quoted(app + "/..") + " npm_config_cache=" + Quoted(cache) +
                     " npm install --prefer-offline --no-audit --no-fund --no-update-notifier"
                     " --loglevel=error " +
                     packages,
                 app);
}

TEST(PatchRealTreeTest, AnNpmUpgradeIsPackedAppliedAndUndoneEntryForEntry) {
    const test::TTempTree work;
    std::string cache = NpmCache();
    if (cache.empty()) cache = work.Path("npm-cache");
    const std::string app = work.Path("app");
    std::filesystem::create_directory(app);
    std::ofstream(app + "/package.json")
        << R"({"name": "app", "version": "1.0.0", "private": true})"
        << "\n";
    const TRun old = Npm(app, cache, "express@4.16.0 semver@5.7.1");
    ASSERT_EQ(old.status, 0)
        << "npm could not install the old versions (is the registry reachable?)\n"
        << old.err;
    const std::string snapshot = work.Path("before.mtree");
    ASSERT_EQ(RunProgram({"snapshot", app, "--digest", "-q", "-o", snapshot}).status, 0);
    const std::string pristine = work.Path("pristine");
    CopyTree(app, pristine);
    const TRun upgrade = Npm(app, cache, "express@4.19.2 semver@7.6.0");
    ASSERT_EQ(upgrade.status, 0) << "npm could not upgrade (is the registry reachable?)\n"
                                 << upgrade.err;
    const TTreeState before = CaptureTree(pristine);
    const TTreeState after = CaptureTree(app);
    ASSERT_NE(after.at("node_modules/.bin/semver").link,
              before.at("node_modules/.bin/semver").link);
    TCompareTrees created;
    created.timedFolders = test::NewFolders(before, after);
    ASSERT_FALSE(created.timedFolders.empty());

    const std::string patch = work.Path("upgrade.tar.zst");
    const TRun pack = RunProgram({"pack", snapshot, app, "-o", patch, "-q"});
    ASSERT_EQ(pack.status, 0) << pack.err;
    const std::string target = work.Path("target");
    CopyTree(pristine, target);
    EXPECT_EQ(RunProgram({"verify", patch, target}).status, 1);
    const std::string backup = work.Path("backup");
    const TRun apply = RunProgram({"apply", patch, target, "--backup", backup, "-q"});
    ASSERT_EQ(apply.status, 0) << apply.err;
    // npm rewrites many files with the same bytes: by content the patch leaves them out, and
    // they keep their old times.
    EXPECT_EQ(Difference(test::ByContent(before, after), CaptureTree(target), created), "");
    EXPECT_EQ(RunProgram({"verify", patch, target}).status, 0);

    const TRun undo = RunProgram({"apply", "--undo", backup, target, "-q"});
    ASSERT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(Difference(before, CaptureTree(target), {}), "");

    // By time, the patch carries the rewritten files too; the apply finds their bytes already in
    // place, takes them as applied and leaves them, times and all: the same tree.
    const std::string byTime = work.Path("upgrade-by-time.tar");
    const TRun packByTime = RunProgram({"pack", snapshot, app, "--by", "time", "-o", byTime, "-q"});
    ASSERT_EQ(packByTime.status, 0) << packByTime.err;
    const TRun applyByTime =
        RunProgram({"apply", byTime, target, "-q", "--backup", work.Path("backup-by-time")});
    ASSERT_EQ(applyByTime.status, 0) << applyByTime.err;
    EXPECT_EQ(Difference(test::ByContent(before, after), CaptureTree(target), created), "");
}

}  // namespace
}  // namespace kestrune
