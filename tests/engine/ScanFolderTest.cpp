#include "ScanFolder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Background.h"
#include "CaseFold.h"
#include "Compare.h"
#include "FastPulses.h"
#include "OpenBeneath.h"
#include "ProcessLimits.h"
#include "ReadAhead.h"
#include "SnapshotNames.h"
#include "Stamp.h"
#include "TempTree.h"
#include "ZoneTimes.h"

namespace kestrune {
namespace {

using test::At;
using test::Lines;
using test::Names;
using test::Sorted;
using test::TTempTree;
using test::UtcTime;

const TProgressTick kNoTick = [](TTickReason) { return true; };

// An unreadable entry as "path errno", for comparing and for readable failure messages.
std::string Shown(const TUnreadable& entry) {
    return entry.path + " " + (entry.loop ? std::string("loop") : std::to_string(entry.error));
}

std::string Lines(const std::vector<TUnreadable>& entries) {
    std::vector<std::string> shown;
    for (const TUnreadable& entry : entries) shown.push_back(Shown(entry));
    return Lines(shown);
}

// A tree with files at several depths, hidden entries, empty folders and names that are not ASCII.
std::vector<test::TEntryPlan> MixedTree() {
    return {
        {"top.txt", At(UtcTime(2024, 3, 15, 13, 45, 30))},
        {".hidden", At(UtcTime(2023, 1, 2, 3, 4, 6))},
        {"a/one.txt", At(UtcTime(2022, 6, 7, 8, 9, 10))},
        {"a/b/two.txt", At(UtcTime(2021, 11, 12, 13, 14, 16))},
        {"a/b/c/three.txt", At(UtcTime(2020, 2, 29, 23, 59, 58))},
        {"a/b/c/d/e/deep.bin", At(UtcTime(2010, 5, 5, 5, 5, 4))},
        {"a/.config/settings.ini", At(UtcTime(2019, 9, 9, 9, 9, 8))},
        {"a/empty/", At(UtcTime(2019, 1, 1))},
        {"empty/", At(UtcTime(2019, 1, 1))},
        {"empty/nested/empty/", At(UtcTime(2019, 1, 1))},
        {"Данные/Файл с пробелом.txt", At(UtcTime(2018, 4, 4, 4, 4, 4))},
        {"Данные/ёлка.DAT", At(UtcTime(2017, 7, 7, 7, 7, 6))},
        {"no extension", At(UtcTime(2016, 1, 1))},
        {"z/1", At(UtcTime(2015, 1, 1))},
        {"z/2", At(UtcTime(2015, 1, 2))},
        {"z/3", At(UtcTime(2015, 1, 3))},
        {"z/4/5", At(UtcTime(2015, 1, 4))},
        {"bytes \xFF\xFE not utf-8/caf\xE9.bin", At(UtcTime(2014, 1, 1))},
        {"line\nbreak.txt", At(UtcTime(2013, 1, 1))},
    };
}

class WalkTest : public ::testing::TestWithParam<const char*> {};

TEST_P(WalkTest, RecordsEveryFileByRelativeNameInPreOrder) {
    const auto planned = MixedTree();
    TTempTree tree(planned);
    const std::string root = tree.Root() + GetParam();

    TSnapshot snapshot;
    const TScanOutcome outcome = ScanFolder(root, "*.*", snapshot, kNoTick);

    const std::vector<std::string> expected = test::ListFiles(tree.Root());
    const std::vector<std::string> actual = Names(snapshot);
    EXPECT_EQ(actual, expected) << "expected:\n" << Lines(expected) << "actual:\n" << Lines(actual);
    EXPECT_TRUE(outcome.unreadableFolders.empty());
    EXPECT_FALSE(outcome.stopped);

    std::map<std::string, std::timespec> times;
    for (const auto& s : planned) times[s.path] = s.mtime;
    for (std::size_t i = 0; i < snapshot.Count(); ++i) {
        const std::string name(snapshot.Name(i));
        ASSERT_TRUE(times.count(name)) << name;
        EXPECT_EQ(snapshot.StampOf(i), PackStamp(times[name])) << name;
        EXPECT_EQ(snapshot.IndexOf(UpperCase(name)), i) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(RootText, WalkTest, ::testing::Values("", "/"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(*p.param ? "TrailingSlash" : "Plain");
                         });

// Many folders at several depths, with files before, between and after them in each listing and a
// few ticks on the way: the order must still be the file system's, depth first.
TEST(ScanFolder, PreOrderHoldsAcrossManyFoldersAndTicks) {
    TTempTree tree;
    std::vector<test::TEntryPlan> planned;
    for (int a = 0; a < 8; ++a) {
        const std::string da = "a" + std::to_string(a) + "/";
        planned.push_back({da + "top-file"});
        for (int b = 0; b < 8; ++b) {
            const std::string db = da + "b" + std::to_string(b) + "/";
            planned.push_back({db + "mid-file"});
            for (int c = 0; c < 6; ++c) {
                const std::string dc = db + "c" + std::to_string(c) + "/";
                for (int f = 0; f < 4; ++f) planned.push_back({dc + "f" + std::to_string(f)});
            }
        }
        planned.push_back({"root-file-" + std::to_string(a)});
    }
    planned.push_back({"a3/b3/empty/"});
    tree.Add(planned);
    const std::vector<std::string> expected = test::ListFiles(tree.Root());
    ASSERT_EQ(expected.size(), 8u * (1 + 8 * (1 + 6 * 4)) + 8);

    for (int round = 0; round < 3; ++round) {
        TSnapshot snapshot;
        int ticks = 0;
        const TScanOutcome outcome =
            ScanFolder(tree.Root(), "*.*", snapshot, [&](TTickReason reason) {
                if (reason != TTickReason::Step) return true;
                ++ticks;
                return true;
            });
        const std::vector<std::string> actual = Names(snapshot);
        ASSERT_EQ(actual, expected) << "round " << round;
        EXPECT_EQ(ticks, static_cast<int>(expected.size() / 1000));
        EXPECT_FALSE(outcome.stopped);
        EXPECT_TRUE(outcome.unreadableFolders.empty());
    }
}

// The file system's root works like any other root: names stay relative, with single separators,
// and an absolute link, which points into the tree walked, is not followed. The walk runs in a
// child that has made a temporary tree its root, so that "/" is a tree known in full; that takes
// root's privileges, and the test is skipped without them.
TEST(ScanFolder, FileSystemRootGivesRelativeNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing the root directory needs root";
    const auto planned = MixedTree();
    TTempTree tree(planned);
    const auto linkTime = At(UtcTime(2020, 8, 8, 8, 8, 8));
    tree.AddLink("to-root", "/", linkTime);
    tree.AddLink("a/b/to-top", "/top.txt", linkTime);
    tree.AddFile("locked/inside.txt", linkTime);
    tree.Chmod("locked", 0);

    // What an unprivileged walk of "/" could not read, then each entry of root's walk as its name
    // and its stamp, every field ended by a zero byte: names may hold line breaks.
    const std::string& root = tree.Root();
    const auto child = test::RunInChild([&root]() -> std::string {
        if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0)
            return std::string("SKIP chroot: ") + std::strerror(errno);
        TSnapshot snapshot;
        const TScanOutcome o = ScanFolder("/", "*.*", snapshot, kNoTick);
        std::string out = o.stopped                      ? "stopped"
                          : !o.unreadableFolders.empty() ? "unreadable folders"
                          : !o.unreadableFiles.empty()   ? "unreadable files"
                                                         : "whole";
        out.push_back('\0');
        // Reported paths are built from the root text: "/locked", not "//locked".
        if (const std::string why = test::DropPrivileges(); !why.empty()) return "SKIP " + why;
        TSnapshot unprivileged;
        const TScanOutcome u = ScanFolder("/", "*.*", unprivileged, kNoTick);
        out.append(Lines(u.unreadableFolders)).append(Lines(u.unreadableFiles)).push_back('\0');
        for (std::size_t i = 0; i < snapshot.Count(); ++i) {
            out.append(snapshot.Name(i)).push_back('\0');
            out.append(std::to_string(snapshot.StampOf(i))).push_back('\0');
        }
        return out;
    });
    ASSERT_TRUE(child.exited) << "child ended by signal " << child.signal;
    ASSERT_EQ(child.exitCode, 0) << child.output;
    if (child.output.rfind("SKIP ", 0) == 0) GTEST_SKIP() << child.output;

    std::vector<std::string> fields;
    for (std::size_t at = 0, end; (end = child.output.find('\0', at)) != std::string::npos;
         at = end + 1) {
        fields.push_back(child.output.substr(at, end - at));
    }
    ASSERT_GE(fields.size(), 2u) << child.output;
    EXPECT_EQ(fields[0], "whole");
    EXPECT_EQ(fields[1], Lines({"/locked " + std::to_string(EACCES)}));
    std::vector<std::string> names;
    std::map<std::string, TStamp> stamps;
    for (std::size_t i = 2; i + 1 < fields.size(); i += 2) {
        names.push_back(fields[i]);
        stamps[fields[i]] = static_cast<TStamp>(std::stoul(fields[i + 1]));
    }
    const std::vector<std::string> expected = test::ListFiles(root);
    EXPECT_EQ(names, expected) << "expected:\n" << Lines(expected) << "actual:\n" << Lines(names);
    for (const auto& s : planned) {
        if (s.path.back() != '/') {
            EXPECT_EQ(stamps[s.path], PackStamp(s.mtime)) << s.path;
        }
    }
    for (const char* link : {"to-root", "a/b/to-top"}) EXPECT_EQ(stamps[link], PackStamp(linkTime));
}

// A folder that is one of the folders above it, by a bind mount, is a loop: it is handed back as
// one and not walked into, so every file is recorded once, under its own name. The mounts are made
// in a mount namespace of a child's own: the root below itself, and a folder below itself.
TEST(ScanFolder, MountLoopsAreHandedBackAndNotWalkedTwice) {
    if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    TTempTree tree(MixedTree());
    tree.Add({{"sub/loop/"}, {"a/b/c/again/"}});
    const std::string& root = tree.Root();
    const auto child = test::RunInChild([&root]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0)
            return std::string("SKIP unshare: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("SKIP mount --make-rprivate: ") + std::strerror(errno);
        if (::mount(root.c_str(), (root + "/sub/loop").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((root + "/a/b").c_str(), (root + "/a/b/c/again").c_str(), nullptr, MS_BIND,
                    nullptr) != 0)
            return std::string("SKIP bind mount: ") + std::strerror(errno);
        TSnapshot snapshot;
        const TScanOutcome o = ScanFolder(root, "*.*", snapshot, kNoTick);
        std::vector<std::string> unreadable;
        for (const TUnreadable& entry : o.unreadableFolders) unreadable.push_back(Shown(entry));
        std::string out = Lines(Sorted(unreadable)) + Lines(o.unreadableFiles);
        out.push_back('\0');
        for (const std::string& name : Sorted(Names(snapshot))) out.append(name).push_back('\0');
        return out;
    });
    ASSERT_TRUE(child.exited) << "child ended by signal " << child.signal;
    if (child.output.rfind("SKIP ", 0) == 0) GTEST_SKIP() << child.output;
    const std::size_t end = child.output.find('\0');
    ASSERT_NE(end, std::string::npos) << child.output;
    EXPECT_EQ(child.output.substr(0, end),
              Lines({root + "/a/b/c/again loop", root + "/sub/loop loop"}));
    std::vector<std::string> names;
    for (std::size_t at = end + 1, next; (next = child.output.find('\0', at)) != std::string::npos;
         at = next + 1) {
        names.push_back(child.output.substr(at, next - at));
    }
    // Listed here, outside the namespace, the mount points are the empty folders they were.
    const std::vector<std::string> expected = Sorted(test::ListFiles(root));
    EXPECT_EQ(names, expected) << "expected:\n" << Lines(expected) << "actual:\n" << Lines(names);
}

TEST(ScanFolder, AppendsToWhatTheSnapshotHolds) {
    TTempTree tree({{"a.txt"}, {"sub/b.txt"}});
    TSnapshot snapshot;
    snapshot.Append("earlier entry", 7);
    ScanFolder(tree.Root(), "*.*", snapshot, kNoTick);
    ASSERT_EQ(snapshot.Count(), 3u);
    EXPECT_EQ(snapshot.Name(0), "earlier entry");
    EXPECT_EQ(snapshot.StampOf(0), 7u);
    EXPECT_EQ(Sorted({std::string(snapshot.Name(1)), std::string(snapshot.Name(2))}),
              (std::vector<std::string>{"a.txt", "sub/b.txt"}));
}

TEST(ScanFolder, EmptyRootAndEmptyFoldersRecordNothing) {
    TTempTree tree({{"one/"}, {"two/three/"}, {".four/"}});
    TSnapshot snapshot;
    const TScanOutcome outcome = ScanFolder(tree.Root(), "*.*", snapshot, kNoTick);
    EXPECT_TRUE(snapshot.Empty()) << Lines(Names(snapshot));
    EXPECT_TRUE(outcome.unreadableFolders.empty());
    EXPECT_FALSE(outcome.stopped);
}

// A target that keeps details gets the folders too, each before what lies below it, empty ones
// included, with what the walk read of every entry and the targets of links; folders do not
// count towards the steps.
TEST(ScanFolder, ATargetWithDetailsGetsEveryFolderFirstAndWhatWasRead) {
    const auto t = At(UtcTime(2024, 1, 1, 10, 0, 0), 250);
    TTempTree tree(test::ManyFiles(1500));
    tree.Add({{"one/"}, {"two/three/"}, {"two/file", t, "12345"}});
    tree.AddLink("two/link", "../one", t);
    TSnapshot snapshot = TSnapshot::WithDetails();
    int steps = 0;
    ScanFolder(tree.Root(), "*.*", snapshot, [&](TTickReason reason) {
        steps += reason == TTickReason::Step ? 1 : 0;
        return true;
    });
    EXPECT_EQ(steps, 1);
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < snapshot.Count(); ++i) {
        const std::string name(snapshot.Name(i));
        if (snapshot.IsFolder(i)) {
            folders.push_back(name);
            continue;
        }
        // The folder of every entry came before it.
        const std::size_t slash = name.rfind('/');
        if (slash != std::string::npos) {
            EXPECT_NE(std::find(folders.begin(), folders.end(), name.substr(0, slash)),
                      folders.end())
                << name;
        }
    }
    EXPECT_EQ(Sorted(folders), (std::vector<std::string>{"d0", "d1", "one", "two", "two/three"}));
    EXPECT_EQ(snapshot.Count(), 1500u + 2u + 5u);  // with the file, the link and the folders
    const auto indexOf = [&](const char* name) {
        const std::optional<std::size_t> i = snapshot.IndexOf(name);
        EXPECT_TRUE(i.has_value()) << name;
        return i.value_or(0);
    };
    for (const char* empty : {"one", "two/three"})
        EXPECT_TRUE(snapshot.IsEmptyFolder(indexOf(empty)));
    EXPECT_FALSE(snapshot.IsEmptyFolder(indexOf("two")));

    const std::size_t file = indexOf("two/file");
    EXPECT_EQ(snapshot.DetailOf(file).size, 5u);
    EXPECT_EQ(snapshot.DetailOf(file).lastWrite.tv_nsec, 250);
    EXPECT_TRUE(S_ISREG(snapshot.DetailOf(file).mode));
    const std::size_t link = indexOf("two/link");
    ASSERT_NE(snapshot.LinkTargetOf(link), nullptr);
    EXPECT_EQ(*snapshot.LinkTargetOf(link), "../one");
    EXPECT_EQ(snapshot.LinkTargetOf(file), nullptr);
}

struct TRootCase {
    const char* name;
    int error;  // what the walk hands back with the root
};

class UnlistableRootTest : public ::testing::TestWithParam<TRootCase> {};

TEST_P(UnlistableRootTest, GivesAnEmptySnapshotAndHandsTheRootBack) {
    TTempTree tree({{"plain-file.txt"}});
    const std::string root = tree.Path(GetParam().name);
    TSnapshot snapshot;
    const TScanOutcome outcome = ScanFolder(root, "*.*", snapshot, kNoTick);
    EXPECT_TRUE(snapshot.Empty()) << Lines(Names(snapshot));
    EXPECT_EQ(outcome.unreadableFolders, (std::vector<TUnreadable>{{root, GetParam().error}}))
        << Lines(outcome.unreadableFolders);
    EXPECT_FALSE(outcome.stopped);
}

INSTANTIATE_TEST_SUITE_P(Roots, UnlistableRootTest,
                         ::testing::Values(TRootCase{"missing", ENOENT},
                                           TRootCase{"plain-file.txt", ENOTDIR}),
                         [](const ::testing::TestParamInfo<TRootCase>& p) {
                             return std::string(p.index == 0 ? "Missing" : "NotAFolder");
                         });

TEST(ScanFolder, RecordsLinksAndSpecialFilesWithoutFollowingThem) {
    const auto targetTime = At(UtcTime(2024, 1, 1, 10, 0, 0));
    const auto linkTime = At(UtcTime(2020, 8, 8, 8, 8, 8));
    TTempTree tree({{"real/inside.txt", targetTime},
                    {"real/deeper/more.txt", targetTime},
                    {"target.txt", targetTime}});
    tree.AddLink("to-file", "target.txt", linkTime);
    tree.AddLink("to-folder", "real", linkTime);
    tree.AddLink("dangling", "does/not/exist", linkTime);
    tree.AddLink("loop", ".", linkTime);
    tree.AddLink("real/up", "..", linkTime);
    tree.AddLink("outside", "/usr", linkTime);
    tree.AddFifo("pipe", linkTime);

    TSnapshot snapshot;
    const TScanOutcome outcome = ScanFolder(tree.Root(), "*.*", snapshot, kNoTick);

    const std::vector<std::string> expected = {
        "dangling",        "loop",    "outside",    "pipe",    "real/deeper/more.txt",
        "real/inside.txt", "real/up", "target.txt", "to-file", "to-folder"};
    EXPECT_EQ(Sorted(Names(snapshot)), expected) << Lines(Names(snapshot));
    EXPECT_TRUE(outcome.unreadableFolders.empty());
    for (const char* name :
         {"to-file", "to-folder", "dangling", "loop", "real/up", "outside", "pipe"}) {
        const std::optional<std::size_t> i = snapshot.IndexOf(name);
        ASSERT_TRUE(i.has_value()) << name;
        EXPECT_EQ(snapshot.StampOf(*i), PackStamp(linkTime))
            << name << " must carry its own last-write time, not its target's";
    }
}

// Root reads every folder whatever its permission bits, so this case runs as "nobody" in a child.
TEST(ScanFolder, UnreadableFoldersContributeNothingAndAreHandedBack) {
    TTempTree tree({{"first.txt"},
                    {"locked/secret.txt"},
                    {"locked/inner/x.txt"},
                    {"a/before.txt"},
                    {"a/locked/hidden.txt"},
                    {"a/after.txt"},
                    {"zeta/last.txt"}});
    tree.Chmod("locked", 0);
    tree.Chmod("a/locked", 0);

    const std::string& root = tree.Root();
    const auto child = test::RunInChild([&root]() -> std::string {
        if (const std::string why = test::DropPrivileges(); !why.empty()) return "SKIP " + why;
        std::ostringstream out;
        TSnapshot whole;
        const TScanOutcome o = ScanFolder(root, "*.*", whole, kNoTick);
        for (const auto& n : Names(whole)) out << "E " << n << "\n";
        for (const auto& u : o.unreadableFolders) out << "U " << Shown(u) << "\n";
        TSnapshot direct;
        const TScanOutcome d = ScanFolder(root + "/locked", "*.*", direct, kNoTick);
        for (const auto& n : Names(direct)) out << "D " << n << "\n";
        for (const auto& u : d.unreadableFolders) out << "R " << Shown(u) << "\n";
        return out.str();
    });
    tree.Chmod("locked", 0755);
    tree.Chmod("a/locked", 0755);

    ASSERT_TRUE(child.exited) << "child ended by signal " << child.signal;
    ASSERT_EQ(child.exitCode, 0) << child.output;
    if (child.output.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << "cannot drop privileges: " << child.output;

    std::vector<std::string> entries, unreadable, direct, directUnreadable;
    std::istringstream in(child.output);
    for (std::string line; std::getline(in, line);) {
        const std::string rest = line.substr(2);
        switch (line[0]) {
            case 'E':
                entries.push_back(rest);
                break;
            case 'U':
                unreadable.push_back(rest);
                break;
            case 'D':
                direct.push_back(rest);
                break;
            case 'R':
                directUnreadable.push_back(rest);
                break;
        }
    }
    EXPECT_EQ(Sorted(entries), (std::vector<std::string>{"a/after.txt", "a/before.txt", "first.txt",
                                                         "zeta/last.txt"}))
        << Lines(entries);
    const std::string denied = " " + std::to_string(EACCES);
    EXPECT_EQ(Sorted(unreadable), Sorted({root + "/a/locked" + denied, root + "/locked" + denied}))
        << Lines(unreadable);
    EXPECT_TRUE(direct.empty()) << Lines(direct);
    EXPECT_EQ(directUnreadable, std::vector<std::string>{root + "/locked" + denied});
}

TEST(ScanFolder, MaskSelectsEntriesAndFolders) {
    TTempTree tree({{"a.txt"},
                    {"b.dat"},
                    {"sub/c.txt"},
                    {"notes.txt/inner.txt"},
                    {"notes.txt/inner.dat"},
                    {"UPPER.TXT"}});
    TSnapshot snapshot;
    ScanFolder(tree.Root(), "*.txt", snapshot, kNoTick);
    EXPECT_EQ(Sorted(Names(snapshot)),
              (std::vector<std::string>{"UPPER.TXT", "a.txt", "notes.txt/inner.txt"}));
}

// Spreads `count` files over folders of 500, so that a counter kept per folder would never tick.
void AddManyFiles(TTempTree& tree, int count) {
    std::vector<test::TEntryPlan> planned;
    for (int i = 0; i < count; ++i) {
        planned.push_back({"d" + std::to_string(i / 500) + "/f" + std::to_string(i)});
    }
    tree.Add(planned);
}

struct TTickCase {
    int files;
    std::vector<std::size_t> countsAtTicks;
};

std::ostream& operator<<(std::ostream& out, const TTickCase& c) {
    return out << c.files << " files";
}

class WalkTickTest : public ::testing::TestWithParam<TTickCase> {};

TEST_P(WalkTickTest, TicksAfterEveryThousandthFileOfTheWholeWalk) {
    TTempTree tree;
    AddManyFiles(tree, GetParam().files);
    TSnapshot snapshot;
    std::vector<std::size_t> counts;
    const TScanOutcome outcome = ScanFolder(tree.Root(), "*.*", snapshot, [&](TTickReason reason) {
        if (reason != TTickReason::Step) return true;
        counts.push_back(snapshot.Count());
        return true;
    });
    EXPECT_EQ(counts, GetParam().countsAtTicks);
    EXPECT_EQ(snapshot.Count(), static_cast<std::size_t>(GetParam().files));
    EXPECT_FALSE(outcome.stopped);
}

INSTANTIATE_TEST_SUITE_P(Files, WalkTickTest,
                         ::testing::Values(TTickCase{999, {}}, TTickCase{1000, {1000}},
                                           TTickCase{2500, {1000, 2000}}),
                         [](const ::testing::TestParamInfo<TTickCase>& p) {
                             return std::to_string(p.param.files);
                         });

TEST(ScanFolder, TickAnsweringFalseStopsAtOnce) {
    TTempTree tree;
    AddManyFiles(tree, 2500);
    TSnapshot snapshot;
    int ticks = 0;
    const TScanOutcome outcome = ScanFolder(tree.Root(), "*.*", snapshot, [&](TTickReason reason) {
        if (reason != TTickReason::Step) return true;
        ++ticks;
        return false;
    });
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(snapshot.Count(), 1000u);
    for (std::size_t i = 0; i < snapshot.Count(); ++i) ASSERT_FALSE(snapshot.Name(i).empty());
}

// The threads of this process that may still run its code. A thread that has been joined can stay
// listed for a moment, but the kernel marks it as exiting (PF_EXITING in the flags of its stat)
// before the join returns.
std::size_t RunningThreads() {
    constexpr unsigned long kExiting = 0x4;
    std::size_t count = 0;
    test::ForEachEntry("/proc/self/task", [&](const std::string& thread) {
        const auto stat = test::ReadWholeFile("/proc/self/task/" + thread + "/stat");
        if (!stat) return;  // gone since it was listed
        // The fields after the command's closing parenthesis: state, ppid, pgrp, session,
        // tty_nr, tpgid, flags.
        std::istringstream fields(stat->substr(stat->rfind(')') + 1));
        std::string skipped;
        for (int i = 0; i < 6; ++i) fields >> skipped;
        unsigned long flags = 0;
        fields >> flags;
        if ((flags & kExiting) == 0) ++count;
    });
    return count;
}

// The descriptors open in this process, less the one that lists them.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    test::ForEachEntry("/proc/self/fd", [&](const std::string&) { ++count; });
    return count - 1;
}

// A stop answered while folders further on are being read ahead ends the walk at once: not one
// entry more is recorded and the tick is not called again. Once the walk has returned, none of
// its workers runs, so none can touch the folders it has freed, and none of the descriptors it
// opened is left open. Many small folders keep the read-ahead busy.
TEST(ScanFolder, StoppingWhileFoldersAreReadAheadLeavesNothingRunning) {
    TTempTree tree;
    std::vector<test::TEntryPlan> planned;
    for (int i = 0; i < 3000; ++i) {
        planned.push_back({"a" + std::to_string(i % 40) + "/b" + std::to_string(i % 7) + "/f" +
                           std::to_string(i)});
    }
    tree.Add(planned);
    // A sanitizer's runtime starts a thread of its own along with the first one the process
    // starts: that one is started before the counts are taken.
    std::thread([] {}).join();
    const std::size_t threadsBefore = RunningThreads();
    const std::size_t descriptorsBefore = OpenDescriptors();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        TSnapshot snapshot;
        bool answeredStop = false;
        int callsAfterStop = 0;
        std::size_t countAtStop = 0, threadsAtStop = 0, descriptorsAtStop = 0;
        const TScanOutcome outcome =
            ScanFolder(tree.Root(), "*.*", snapshot, [&](TTickReason reason) {
                if (answeredStop) {
                    ++callsAfterStop;
                    return false;
                }
                if (reason != TTickReason::Step) return true;
                answeredStop = true;
                countAtStop = snapshot.Count();
                threadsAtStop = RunningThreads();
                descriptorsAtStop = OpenDescriptors();
                return false;
            });
        ASSERT_TRUE(outcome.stopped);
        ASSERT_GT(threadsAtStop, threadsBefore) << "no worker was reading ahead at the stop";
        EXPECT_GT(descriptorsAtStop, descriptorsBefore);
        EXPECT_EQ(countAtStop, 1000u);
        EXPECT_EQ(snapshot.Count(), countAtStop) << "entries recorded after the stop";
        EXPECT_EQ(callsAfterStop, 0);
        EXPECT_EQ(RunningThreads(), threadsBefore) << "workers still run after the walk returned";
        EXPECT_EQ(OpenDescriptors(), descriptorsBefore) << "descriptors left open";
    }
}

// Removes every file below `folder` that `keep` does not name, then every folder left empty.
void RemoveAllBut(const std::string& root, const std::string& prefix,
                  const std::set<std::string>& keep) {
    for (const std::string& name : test::ListFolder(root + "/" + prefix)) {
        const std::string relative = prefix + name;
        const std::string path = root + "/" + relative;
        if (test::IsFolder(path)) {
            RemoveAllBut(root, relative + "/", keep);
            ::rmdir(path.c_str());
        } else if (!keep.count(relative)) {
            ::unlink(path.c_str());
        }
    }
}

// The tick runs the window's event loop, during which anything may change on disk. Inside the
// first step, with many folders already read ahead: every file not yet recorded is re-stamped,
// every folder gets a new file, and in half the folders everything not yet recorded is removed
// (folders left empty with it). What stayed all along is recorded once, with its old or its new
// stamp; what came or went may show or not, but nothing else does, nothing twice, and nothing that
// vanished is taken for unreadable.
TEST(ScanFolder, ChangesDuringTheWalkKeepItsPromise) {
    const std::timespec oldTime = At(UtcTime(2020, 1, 1));
    const std::timespec newTime = At(UtcTime(2022, 2, 2));
    TTempTree tree;
    std::vector<test::TEntryPlan> planned;
    for (int i = 0; i < 3000; ++i) {
        planned.push_back(
            {"d" + std::to_string(i % 6) + "/e" + std::to_string(i % 2) + "/f" + std::to_string(i),
             oldTime});
    }
    tree.Add(planned);

    std::set<std::string> stayed, existed;
    for (const auto& entry : planned) stayed.insert(entry.path);
    existed = stayed;
    const test::TFastPulses fastPulses;
    TSnapshot snapshot;
    bool changed = false;
    const TScanOutcome outcome = ScanFolder(tree.Root(), "*.*", snapshot, [&](TTickReason reason) {
        if (reason != TTickReason::Step || changed) return true;
        changed = true;
        const auto names = Names(snapshot);
        const std::set<std::string> recorded(names.begin(), names.end());
        for (const auto& entry : planned) {
            if (!recorded.count(entry.path)) tree.SetTime(entry.path, newTime);
        }
        for (int d = 0; d < 6; ++d) {
            for (int e = 0; e < 2; ++e) {
                const std::string name =
                    "d" + std::to_string(d) + "/e" + std::to_string(e) + "/new";
                tree.AddFile(name, newTime);
                existed.insert(name);
            }
        }
        for (int d = 0; d < 6; d += 2) {
            const std::string folder = "d" + std::to_string(d) + "/";
            RemoveAllBut(tree.Root(), folder, recorded);
            for (auto it = stayed.begin(); it != stayed.end();) {
                it = it->rfind(folder, 0) == 0 && !recorded.count(*it) ? stayed.erase(it)
                                                                       : std::next(it);
            }
        }
        return true;
    });
    ASSERT_TRUE(changed);
    EXPECT_FALSE(outcome.stopped);
    EXPECT_TRUE(outcome.unreadableFolders.empty()) << Lines(outcome.unreadableFolders);
    EXPECT_TRUE(outcome.unreadableFiles.empty()) << Lines(outcome.unreadableFiles);

    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < snapshot.Count(); ++i) {
        const std::string name(snapshot.Name(i));
        ++seen[name];
        EXPECT_TRUE(existed.count(name)) << "never existed: " << name;
        const TStamp stamp = snapshot.StampOf(i);
        EXPECT_TRUE(stamp == PackStamp(oldTime) || stamp == PackStamp(newTime)) << name;
    }
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
    for (const std::string& name : stayed) EXPECT_EQ(seen.count(name), 1u) << "missed: " << name;
}

// A folder-heavy tree, and no files: no step ever comes, yet the tick pulses, and a pulse answered
// false stops the walk at once. Files spread between the folders: the steps keep their places.
TEST(ScanFolder, PulsesWhereNoStepComesAndOneAnsweredFalseStopsTheWalk) {
    TTempTree tree;
    std::vector<test::TEntryPlan> planned;
    for (int i = 0; i < 400; ++i)
        planned.push_back({"a" + std::to_string(i % 20) + "/b" + std::to_string(i) + "/"});
    tree.Add(planned);
    const test::TFastPulses fastPulses;

    int steps = 0, pulses = 0;
    TSnapshot snapshot;
    TScanOutcome outcome = ScanFolder(tree.Root(), "*.*", snapshot, [&](TTickReason reason) {
        ++(reason == TTickReason::Step ? steps : pulses);
        return true;
    });
    EXPECT_EQ(steps, 0);
    EXPECT_GT(pulses, 0);
    EXPECT_FALSE(outcome.stopped);

    int calls = 0;
    outcome = ScanFolder(tree.Root(), "*.*", snapshot, [&](TTickReason reason) {
        ++calls;
        return reason == TTickReason::Step;
    });
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(calls, 1);

    AddManyFiles(tree, 2500);
    std::vector<std::size_t> counts;
    pulses = 0;
    TSnapshot files;
    outcome = ScanFolder(tree.Root(), "*.*", files, [&](TTickReason reason) {
        if (reason == TTickReason::Step) {
            counts.push_back(files.Count());
        } else {
            ++pulses;
        }
        return true;
    });
    EXPECT_EQ(counts, (std::vector<std::size_t>{1000, 2000}));
    EXPECT_GT(pulses, 0);
    EXPECT_EQ(files.Count(), 2500u);
}

// Without workers (no thread could start) the walk lists every folder itself, with the same result.
TEST(ScanFolder, WorksWithoutWorkersWhenNoThreadCanStart) {
    TTempTree tree;
    AddManyFiles(tree, 2500);
    tree.Add({{"d1/deeper/more/x"}, {"d2/y/"}});
    FailThreadStartsForTests(true);
    TSnapshot snapshot;
    TScanOutcome outcome;
    EXPECT_NO_THROW(outcome = ScanFolder(tree.Root(), "*.*", snapshot, kNoTick));
    FailThreadStartsForTests(false);
    EXPECT_EQ(Names(snapshot), test::ListFiles(tree.Root()));
    EXPECT_FALSE(outcome.stopped);
    EXPECT_TRUE(outcome.unreadableFolders.empty());
}

// Workers are started one for each core; where the system runs out of threads part-way, the
// walk goes on with those that started, with the same result.
TEST(ScanFolder, WorksWithTheWorkersThatStartedWhenThreadsRunOutPartWay) {
    TTempTree tree;
    std::vector<test::TEntryPlan> planned;
    for (int i = 0; i < 1500; ++i) {
        planned.push_back({"a" + std::to_string(i % 30) + "/b" + std::to_string(i % 11) + "/f" +
                           std::to_string(i)});
    }
    tree.Add(planned);
    const std::vector<std::string> expected = test::ListFiles(tree.Root());
    for (const int starts : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "threads that start: " << starts);
        FailThreadStartsAfterForTests(starts);
        TSnapshot snapshot;
        const TScanOutcome outcome = ScanFolder(tree.Root(), "*.*", snapshot, kNoTick);
        FailThreadStartsForTests(false);
        EXPECT_EQ(Names(snapshot), expected);
        EXPECT_FALSE(outcome.stopped);
        EXPECT_TRUE(outcome.unreadableFolders.empty()) << Lines(outcome.unreadableFolders);
    }
}

// A folder with read but no search permission lists its names, but neither their stamps nor its
// subfolders can be read: each is handed back, none dropped. Root ignores permission bits, so the
// walk runs as "nobody" in a child.
TEST(ScanFolder, EntriesWhoseStampCannotBeReadAreHandedBack) {
    TTempTree tree({{"open.txt"}, {"shut/a.txt"}, {"shut/b.txt"}, {"shut/sub/c.txt"}});
    tree.Chmod("shut", 0444);
    const std::string& root = tree.Root();
    const auto child = test::RunInChild([&root]() -> std::string {
        if (const std::string why = test::DropPrivileges(); !why.empty()) return "SKIP " + why;
        std::ostringstream out;
        TSnapshot snapshot;
        const TScanOutcome o = ScanFolder(root, "*.*", snapshot, kNoTick);
        for (const auto& n : Names(snapshot)) out << "E " << n << "\n";
        for (const auto& u : o.unreadableFiles) out << "F " << Shown(u) << "\n";
        for (const auto& u : o.unreadableFolders) out << "U " << Shown(u) << "\n";
        return out.str();
    });
    tree.Chmod("shut", 0755);
    ASSERT_TRUE(child.exited) << "child ended by signal " << child.signal;
    ASSERT_EQ(child.exitCode, 0) << child.output;
    if (child.output.rfind("SKIP ", 0) == 0) GTEST_SKIP() << child.output;
    std::vector<std::string> lines;
    std::istringstream in(child.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string denied = " " + std::to_string(EACCES);
    EXPECT_EQ(Sorted(lines),
              Sorted({"E open.txt", "F " + root + "/shut/a.txt" + denied,
                      "F " + root + "/shut/b.txt" + denied, "U " + root + "/shut/sub" + denied}))
        << Lines(lines);
}

// A tree 2,000 folders deep, with a file and a side folder at every level, is recorded whole at
// the usual limit of open files and at one as low as 64: however deep the tree, the walk holds
// only the folders whose subfolders are still to be opened (ReopenTest below takes it past its
// share). Runs in a child, where the limit can be lowered.
class DeepTreeTest : public ::testing::TestWithParam<rlim_t> {
  protected:
    // Built once for both cases. Names of one letter keep the deepest path below PATH_MAX, for
    // the helpers that list and remove the tree.
    static void SetUpTestSuite() {
        tree_ = std::make_unique<TTempTree>();
        // Made relative to each level's descriptor: by path, every level would cost the whole
        // path again.
        int fd = ::open(tree_->Root().c_str(), O_RDONLY | O_DIRECTORY);
        for (int depth = 0; depth < 2000 && fd >= 0; ++depth) {
            ::close(::openat(fd, "f", O_WRONLY | O_CREAT, 0644));
            ::mkdirat(fd, "z", 0755);
            const int side = ::openat(fd, "z", O_RDONLY | O_DIRECTORY);
            ::close(::openat(side, "g", O_WRONLY | O_CREAT, 0644));
            ::close(side);
            ::mkdirat(fd, "d", 0755);
            const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
    }
    static void TearDownTestSuite() {
        if (!::testing::UnitTest::GetInstance()->current_test_suite()->Failed()) {
            // The removal holds a descriptor for every level, more than an ordinary user's soft
            // limit of 1024 allows: raise it to the hard limit, as the program does at start.
            RaiseOpenFileLimit();
            const int fd = ::open(tree_->Root().c_str(), O_RDONLY | O_DIRECTORY);
            RemoveBelow(fd);
            ::close(fd);
        }
        tree_.reset();
    }
    // Empties the folder open as `fd`, relative to descriptors, at any depth.
    static void RemoveBelow(int fd) {
        for (const char* name : {"f", "z/g", "z", "d"}) {
            if (std::string_view(name) == "d") {
                const int below = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
                if (below < 0) continue;
                RemoveBelow(below);
                ::close(below);
            }
            ::unlinkat(fd, name,
                       std::string_view(name).size() == 1 && *name != 'f' ? AT_REMOVEDIR : 0);
        }
    }
    static std::unique_ptr<TTempTree> tree_;
};

std::unique_ptr<TTempTree> DeepTreeTest::tree_;

TEST_P(DeepTreeTest, IsRecordedWhole) {
    const std::string root = tree_->Root();
    const rlim_t limit = GetParam();
    const auto child = test::RunInChild(
        [&root, limit]() -> std::string {
            if (limit != 0) {
                const rlimit low{limit, limit};
                if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
            }
            TSnapshot snapshot;
            const TScanOutcome o = ScanFolder(root, "*.*", snapshot, kNoTick);
            std::ostringstream out;
            out << "count " << snapshot.Count() << " unreadable " << o.unreadableFolders.size();
            // With the count right, distinct names that all exist are the whole tree. (Listing
            // the tree as the other tests do would need more descriptors than the limit.)
            std::set<std::string> names;
            for (const std::string& name : Names(snapshot)) {
                if (!names.insert(name).second) out << " twice " << name.substr(0, 40);
                if (!test::Exists(root + "/" + name)) out << " missing " << name.substr(0, 40);
            }
            return out.str();
        },
        120);
    ASSERT_TRUE(child.exited) << "child ended by signal " << child.signal;
    EXPECT_EQ(child.output, "count 4000 unreadable 0");
}

INSTANTIATE_TEST_SUITE_P(Limits, DeepTreeTest, ::testing::Values(rlim_t{0}, rlim_t{64}),
                         [](const ::testing::TestParamInfo<rlim_t>& p) {
                             return p.param == 0 ? std::string("UsualLimit")
                                                 : "Limit" + std::to_string(p.param);
                         });

// Twenty branches, each twenty folders deep with a side folder at every level, under a limit of 32
// open files: the read-ahead lists more folders than the walk may keep open, so hundreds of them
// are opened again from an ancestor, in one call or, where openat2 cannot be used, name by name.
// Every file is recorded once.
class ReopenTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReopenTest, RecordsEveryFileOnce) {
    std::vector<test::TEntryPlan> planned;
    for (int branch = 0; branch < 20; ++branch) {
        std::string path = "a" + std::to_string(branch);
        for (int depth = 0; depth < 20; ++depth) {
            path += "/b";
            planned.push_back({path + "x/f"});
        }
        planned.push_back({path + "/f"});
    }
    const TTempTree tree(planned);
    const std::string& root = tree.Root();
    const bool openat2 = GetParam();
    const auto child = test::RunInChild([&root, openat2]() -> std::string {
        UseOpenat2ForTests(openat2);
        const rlimit low{32, 32};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
        TSnapshot snapshot;
        const TScanOutcome o = ScanFolder(root, "*.*", snapshot, kNoTick);
        return Lines(o.unreadableFolders) + Lines(Sorted(Names(snapshot)));
    });
    ASSERT_TRUE(child.exited) << "child ended by signal " << child.signal;
    EXPECT_EQ(child.output, Lines(Sorted(test::ListFiles(root))));
}

INSTANTIATE_TEST_SUITE_P(Resolving, ReopenTest, ::testing::Values(true, false), [](const auto& p) {
    return std::string(p.param ? "InOneCall" : "NameByName");
});

TEST(ScanFolder, RaiseOpenFileLimitLiftsTheSoftLimitToTheHardOne) {
    const auto child = test::RunInChild([]() -> std::string {
        const rlimit low{64, 128};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
        RaiseOpenFileLimit();
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        return std::to_string(now.rlim_cur) + "/" + std::to_string(now.rlim_max);
    });
    EXPECT_EQ(child.output, "128/128");
}

// Unchanged files must not look re-stamped when the time zone or its daylight-saving state
// differs between two scans: a scan in each zone matches one in universal time.
class WalkZoneTest : public ::testing::TestWithParam<const char*> {};

TEST_P(WalkZoneTest, StampsDoNotDependOnTheTimeZoneOfTheScan) {
    TTempTree tree;
    const std::vector<test::TZoneTime> times = test::ZoneTimes();
    for (const test::TZoneTime& t : times) tree.AddFile(t.file, t.lastWrite);
    TSnapshot inUtc, inZone;
    {
        test::TScopedTimeZone tz("UTC0");
        ScanFolder(tree.Root(), "*.*", inUtc, kNoTick);
    }
    {
        test::TScopedTimeZone tz(GetParam());
        ASSERT_TRUE(test::LocalTimeDiffersFromUniversal()) << "no data for " << GetParam() << "?";
        ScanFolder(tree.Root(), "*.*", inZone, kNoTick);
    }
    ASSERT_EQ(inZone.Count(), times.size());
    std::vector<std::string> changed;
    Compare(inUtc, inZone, changed, kNoTick);
    EXPECT_TRUE(changed.empty()) << Lines(changed);
    for (const test::TZoneTime& t : times) {
        const std::optional<std::size_t> i = inZone.IndexOf(t.file);
        ASSERT_TRUE(i.has_value()) << t.file;
        EXPECT_EQ(inZone.StampOf(*i), PackStamp(t.lastWrite)) << t.file;
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, WalkZoneTest, ::testing::ValuesIn(test::kZones),
                         test::ZoneTestName);

struct TMaskCase {
    const char* name;
    const char* mask;
    bool matches;
};

std::ostream& operator<<(std::ostream& out, const TMaskCase& c) {
    return out << '"' << c.name << "\" ~ \"" << c.mask << '"';
}

class MatchesMaskTest : public ::testing::TestWithParam<TMaskCase> {};

TEST_P(MatchesMaskTest, FollowsTheWildcardRule) {
    EXPECT_EQ(MatchesMask(GetParam().name, GetParam().mask), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatchesMaskTest,
    ::testing::Values(
        TMaskCase{"readme.txt", "*.*", true}, TMaskCase{"readme", "*.*", true},
        TMaskCase{".hidden", "*.*", true}, TMaskCase{"a.b.c", "*.*", true},
        TMaskCase{"trailing.", "*.*", true}, TMaskCase{"файл", "*.*", true},
        TMaskCase{"anything", "*", true}, TMaskCase{"a.b", "*", true},
        TMaskCase{"abc", "a?c", true}, TMaskCase{"abbc", "a?c", false},
        TMaskCase{"ac", "a?c", false}, TMaskCase{"a", "?", true}, TMaskCase{"ab", "?", false},
        TMaskCase{"ё", "?", true}, TMaskCase{"README.TXT", "*.txt", true},
        TMaskCase{"readme.txt", "*.TXT", true}, TMaskCase{"readme.dat", "*.txt", false},
        TMaskCase{"readme.txt.bak", "*.txt", false}, TMaskCase{"Файл.TXT", "файл.*", true},
        TMaskCase{"abc", "abc.*", true}, TMaskCase{"abc.def", "abc.*", true},
        TMaskCase{"abcd", "abc.*", false}, TMaskCase{"xabc", "abc.*", false},
        TMaskCase{"abc", "abc", true}, TMaskCase{"abc", "ab", false},
        TMaskCase{"a1b2c3", "a*b*c*", true}, TMaskCase{"a1b2", "a*b*c*", false},
        TMaskCase{"a[1].txt", "a[1].*", true}, TMaskCase{"a1.txt", "a[1].*", false},
        // A "*" or "?" in the name is an ordinary character; the mask's are still wildcards.
        TMaskCase{"a*b", "a*", true}, TMaskCase{"a*b", "a*b", true}, TMaskCase{"a**b", "a*b", true},
        TMaskCase{"*x", "*", true}, TMaskCase{"a*", "a?", true}, TMaskCase{"a*b", "a*c", false},
        TMaskCase{"a?b", "a*", true}, TMaskCase{"*", "a*", false}));

}  // namespace
}  // namespace kestrune
