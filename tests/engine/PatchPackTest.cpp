#include "PatchPack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "Compare.h"
#include "ContentDigests.h"
#include "ExportTestSupport.h"
#include "PatchManifest.h"
#include "ScanFolder.h"
#include "TempTree.h"

namespace kestrune {
namespace {

using test::At;
using test::TTempTree;

const TProgressTick kNoTick = [](TTickReason) { return true; };

// A snapshot of `root` with details and the digests of its files, as `snapshot --digest` takes it.
TSnapshot TakeSnapshot(const std::string& root) {
    TSnapshot snapshot = TSnapshot::WithDetails();
    TDigester digester(root);
    EXPECT_FALSE(ScanFolder(root, "*.*", snapshot, kNoTick).stopped);
    QueueFilesToDigest(digester, snapshot, 0, snapshot.Count());
    EXPECT_TRUE(
        AwaitDigests(digester, snapshot, [](std::uint64_t, std::uint64_t) { return true; }));
    return snapshot;
}

// Runs `command` through the shell; its exit status.
int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

// The patched tree of the tests: every entry type, every kind of change, and names that need
// escaping; `before` is its snapshot before the patch.
struct TPatchedTree {
    TTempTree tree;
    TSnapshot before;
    std::vector<std::string> lines, removed;
    std::string oddName = "share/new/odd \n\\*?[#\xc3\xa9.bin";
    std::string notUtf8 = "share/bad\xff";

    TPatchedTree() {
        tree.Add({{"keep.txt", At(1600000000), "kept"},
                  {"etc/app.conf", At(1600000000), "old"},
                  {"lib/old.so", At(1600000000), "old library"},
                  {"gone/a.txt", At(1600000000), "a"},
                  {"gone/inner/b.txt", At(1600000000), "b"},
                  {"swap", At(1600000000), "a file, then a link"}});
        tree.AddLink("lib/current", "lib1", At(1600000000));
        before = TakeSnapshot(tree.Root());

        tree.AddFile("etc/app.conf", At(1700000000, 123456789), "new bytes");
        tree.Chmod("etc/app.conf", 0600);
        std::string every;
        for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
        tree.AddFile(oddName, At(1700000001, 1), every);
        tree.AddFile(notUtf8, At(1700000001, 7), "\xff");
        tree.AddFile("bin/tool", At(1000000000, 500), "#!/bin/sh\n");
        tree.Chmod("bin/tool", 0755);
        tree.AddFolder("empty");
        tree.SetTime("empty", At(1700000002, 2));
        tree.SetTime("share/new", At(1700000003, 3));
        tree.SetTime("share", At(1700000004, 4));
        ::unlink(tree.Path("lib/current").c_str());
        tree.AddLink("lib/current", "lib2", At(1700000005, 5));
        ::unlink(tree.Path("swap").c_str());
        tree.AddLink("swap", "keep.txt", At(1700000006, 6));
        ::unlink(tree.Path("lib/old.so").c_str());
        std::filesystem::remove_all(tree.Path("gone"));
        if (::geteuid() == 0) ::lchown(tree.Path("bin/tool").c_str(), 1234, 4321);

        TSnapshot after = TakeSnapshot(tree.Root());
        EXPECT_FALSE(Compare(before, after, lines, kNoTick, TChangeRule::Content).stopped);
        EXPECT_FALSE(FindRemoved(before, after, removed, kNoTick).stopped);
    }

    TPackRequest Request(int fd, TPatchFormat format) const {
        return {tree.Root(), &before, lines, removed, fd, format};
    }
};

// What an entry holds, for comparing a tree with what a tar made of it.
std::string Describe(const std::string& path, bool nanoseconds, bool owner) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    std::string out =
        std::to_string(st.st_mode & (S_IFMT | 07777)) + " t" + std::to_string(st.st_mtim.tv_sec);
    if (nanoseconds) out += "." + std::to_string(st.st_mtim.tv_nsec);
    if (owner) out += " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode)) out += " " + test::ReadWholeFile(path).value_or("?");
    if (S_ISLNK(st.st_mode)) {
        std::string target(4096, '\0');
        target.resize(static_cast<std::size_t>(
            std::max<ssize_t>(0, ::readlink(path.c_str(), target.data(), target.size()))));
        out += " -> " + target;
    }
    return out;
}

const TPatchManifest& ManifestIn(const std::variant<TPatchManifest, TManifestFault>& parsed) {
    if (const TManifestFault* fault = std::get_if<TManifestFault>(&parsed))
        ADD_FAILURE() << fault->line << ": " << fault->why;
    static const TPatchManifest kNone;
    return std::holds_alternative<TPatchManifest>(parsed) ? std::get<TPatchManifest>(parsed)
                                                          : kNone;
}

struct TFormatCase {
    TPatchFormat format;
    const char* name;
    bool nanoseconds;  // zip keeps seconds only
};

class PackPatchFormats : public ::testing::TestWithParam<TFormatCase> {};

// Every entry type and every kind of change, packed in each format, then extracted by the real
// bsdtar and (for tar) GNU tar: each packed path comes out as the tree holds it (bytes, type,
// mode, time, link target, owner as root), with the manifest first, naming what was removed.
TEST_P(PackPatchFormats, ExtractedByTheRealToolsGivesThePatchedEntries) {
    const TFormatCase& c = GetParam();
    TPatchedTree patched;
    TTempTree out;
    const std::string archive = out.Path(std::string("patch") + c.name);
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<TExportProgress> ticks;
    const TPackOutcome outcome =
        PackPatch(patched.Request(fd, c.format), [&](const TExportProgress& progress) {
            ticks.push_back(progress);
            return true;
        });
    ::close(fd);
    ASSERT_EQ(outcome.error, 0);
    ASSERT_FALSE(outcome.changed);
    // A zip holds UTF-8 names only: the other one is left out, whatever the locale.
    const bool zip = c.format == TPatchFormat::Zip;
    ASSERT_EQ(outcome.failures.size(), zip ? 1u : 0u);
    if (zip) {
        EXPECT_EQ(outcome.failures[0].name, patched.notUtf8);
        EXPECT_EQ(outcome.failures[0].reason, TCopyFailure::NotUtf8);
    }
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.back().filesDone, patched.lines.size());
    EXPECT_EQ(ticks.back().bytesDone, ticks.back().bytesTotal);

    // The manifest comes first, and every folder before what is below it.
    const std::string listing = out.Path("listing");
    ASSERT_EQ(Shell("bsdtar -tf " + Quoted(archive) + " > " + listing), 0);
    const std::string listed = test::ReadWholeFile(listing).value_or("");
    EXPECT_TRUE(listed.starts_with(".kestrune-patch\n")) << listed;
    EXPECT_LT(listed.find("share/new/"), listed.find("share/new/odd")) << listed;
    EXPECT_LT(listed.find("share/\n"), listed.find("share/new/\n")) << listed;

    const bool root = ::geteuid() == 0;
    std::vector<std::string> tools = {"bsdtar -xpf"};
    if (c.format != TPatchFormat::Zip && c.format != TPatchFormat::TarZst)
        tools.emplace_back("tar -xpf");
    for (const std::string& tool : tools) {
        SCOPED_TRACE(tool);
        TTempTree extracted;
        ASSERT_EQ(Shell("cd " + extracted.Root() + " && " + tool + " " + Quoted(archive)), 0);
        const auto parsed =
            ParsePatchManifest(test::ReadWholeFile(extracted.Path(".kestrune-patch")).value_or(""));
        const TPatchManifest& manifest = ManifestIn(parsed);
        EXPECT_TRUE(manifest.beforeDigests);
        EXPECT_EQ(manifest.tree, patched.tree.Root());
        std::vector<std::string> rows;
        for (const TPatchEntry& entry : manifest.entries) {
            const char* actions[] = {"add", "replace", "remove", "folder"};
            rows.push_back(entry.name + " " + actions[static_cast<int>(entry.action)]);
            const std::string place = entry.name.ends_with('/')
                                          ? entry.name.substr(0, entry.name.size() - 1)
                                          : entry.name;
            const bool owner = root && c.format != TPatchFormat::Zip;
            const std::string expected =
                entry.action == TPatchAction::Remove
                    ? "missing"
                    : Describe(patched.tree.Path(place), c.nanoseconds, owner);
            EXPECT_EQ(Describe(extracted.Path(place), c.nanoseconds, owner), expected) << place;
            if (entry.after && S_ISREG(entry.after->mode)) {
                struct stat st {};
                ::lstat(patched.tree.Path(place).c_str(), &st);
                EXPECT_EQ(entry.after->size, static_cast<std::uint64_t>(st.st_size)) << place;
            }
        }
        // New folders before their contents; removals last, a folder after what it held.
        std::vector<std::string> expected = {
            "etc/app.conf replace",   "share/ folder",       "share/new/ folder",
            patched.oddName + " add", "bin/ folder",         "bin/tool add",
            "empty/ folder",          "lib/current replace", "swap replace",
            "lib/old.so remove",      "gone/a.txt remove",   "gone/inner/b.txt remove",
            "gone/inner/ remove",     "gone/ remove"};
        if (!zip) expected.push_back(patched.notUtf8 + " add");
        EXPECT_EQ(test::Sorted(rows), test::Sorted(expected));
        EXPECT_EQ(rows.size(), expected.size());
        const auto at = [&](const std::string& row) {
            return std::find(rows.begin(), rows.end(), row) - rows.begin();
        };
        EXPECT_LT(at("share/new/ folder"), at(patched.oddName + " add"));
        EXPECT_LT(at("gone/inner/b.txt remove"), at("gone/inner/ remove"));
        EXPECT_LT(at("gone/inner/ remove"), at("gone/ remove"));
    }
}

INSTANTIATE_TEST_SUITE_P(EachFormat, PackPatchFormats,
                         ::testing::Values(TFormatCase{TPatchFormat::Tar, ".tar", true},
                                           TFormatCase{TPatchFormat::TarGz, ".tar.gz", true},
                                           TFormatCase{TPatchFormat::TarXz, ".tar.xz", true},
                                           TFormatCase{TPatchFormat::TarZst, ".tar.zst", true},
                                           TFormatCase{TPatchFormat::Zip, ".zip", false}),
                         [](const auto& row) {
                             std::string name = row.param.name + 1;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

TEST(PackPatch, FormatFollowsTheName) {
    EXPECT_EQ(PatchFormatOf("a.tar"), TPatchFormat::Tar);
    EXPECT_EQ(PatchFormatOf("dir.x/a.tgz"), TPatchFormat::TarGz);
    EXPECT_EQ(PatchFormatOf("a.tar.gz"), TPatchFormat::TarGz);
    EXPECT_EQ(PatchFormatOf("a.tar.xz"), TPatchFormat::TarXz);
    EXPECT_EQ(PatchFormatOf("a.tar.zst"), TPatchFormat::TarZst);
    EXPECT_EQ(PatchFormatOf("a.zip"), TPatchFormat::Zip);
    EXPECT_EQ(PatchFormatOf("a.gz"), std::nullopt);
    EXPECT_EQ(PatchFormatOf("a.tar.bz2"), std::nullopt);
    EXPECT_EQ(PatchFormatOf("tar"), std::nullopt);
}

// Lines that cannot be packed are left out with their reasons; the rest is packed.
TEST(PackPatch, LinesThatCannotBePackedAreLeftOutWithTheirReasons) {
    TTempTree tree({{"a.txt", At(1600000000), "a"}, {"real/b.txt", At(1600000000), "b"}});
    const TSnapshot before = TSnapshot::WithDetails();
    tree.AddFifo("fifo", At(1600000000));
    tree.AddLink("link", "real", At(1600000000));
    TTempTree out;
    const int fd = ::open(out.Path("p.tar").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const TPackOutcome outcome = PackPatch({tree.Root(),
                                            &before,
                                            {"a.txt", "fifo", "missing", "../a.txt", "link/b.txt"},
                                            {"x"},
                                            fd,
                                            TPatchFormat::Tar});
    ::close(fd);
    EXPECT_EQ(outcome.error, 0);
    EXPECT_EQ(outcome.packed, 1u);
    const std::vector<test::TFailure> expected = {
        {1, "fifo", TCopyFailure::NotRegularFile}, {2, "missing", TCopyFailure::MissingSource},
        {3, "../a.txt", TCopyFailure::Refused},    {4, "link/b.txt", TCopyFailure::ThroughLink},
        {5, "x", TCopyFailure::MissingSource},  // removed, but the snapshot never held it
    };
    std::vector<test::TFailure> failures;
    for (const auto& f : outcome.failures) failures.emplace_back(f.line, f.name, f.reason);
    EXPECT_EQ(failures, expected);
    EXPECT_EQ(Shell("bsdtar -tf " + out.Path("p.tar") + " >/dev/null"), 0);
}

// A file that cannot be read for its digest is left out, the rest packed. As root the file is
// read by a child that gives up root.
TEST(PackPatch, AnUnreadableFileIsLeftOut) {
    TTempTree tree({{"a.txt", At(1600000000), "a"}, {"secret", At(1600000000), "s"}});
    tree.Chmod("secret", 0);
    TTempTree out;
    ::chmod(out.Root().c_str(), 0777);
    const test::TChildResult child = test::RunInChild([&]() -> std::string {
        if (std::string dropped = test::DropPrivileges(); !dropped.empty()) return dropped;
        const TSnapshot before = TSnapshot::WithDetails();
        const int fd = ::open(out.Path("p.tar").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const TPackOutcome outcome =
            PackPatch({tree.Root(), &before, {"secret", "a.txt"}, {}, fd, TPatchFormat::Tar});
        ::close(fd);
        std::string text = std::to_string(outcome.error) + " " + std::to_string(outcome.packed);
        for (const auto& f : outcome.failures)
            text += std::string(" ") + f.name + ":" + ReasonName(f.reason) + ":" +
                    std::to_string(f.error);
        return text;
    });
    ASSERT_TRUE(child.exited) << child.output;
    EXPECT_EQ(child.output, "0 1 secret:Unreadable:" + std::to_string(EACCES));
}

// A file rewritten between its digest and the archive never goes in under a wrong manifest: a
// small one, kept from its first read, goes in with the bytes its digest names; a large one, read
// again, fails its line, and what was written is no archive that any tar reads whole.
TEST(PackPatch, AFileChangedAfterItsDigestIsNeverPackedUnderIt) {
    for (const std::size_t size : {std::size_t{9}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        TTempTree tree(
            {{"a.txt", At(1600000000), std::string(size, 'a')}, {"b.txt", At(1600000000), "b"}});
        const TSnapshot before = TSnapshot::WithDetails();
        TTempTree out;
        const int fd = ::open(out.Path("p.tar").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        bool rewritten = false;
        const TPackOutcome outcome =
            PackPatch({tree.Root(), &before, {"b.txt", "a.txt"}, {}, fd, TPatchFormat::Tar},
                      [&](const TExportProgress& p) {
                          // Once every digest is in, before the first line is written.
                          if (!rewritten && p.bytesTotal > 0 && p.bytesDone == p.bytesTotal / 2 &&
                              p.filesDone == 0) {
                              tree.AddFile("a.txt", At(1600000000), std::string(size, 'A'));
                              rewritten = true;
                          }
                          return true;
                      });
        ::close(fd);
        ASSERT_TRUE(rewritten);
        if (size < 100) {
            EXPECT_FALSE(outcome.changed);
            EXPECT_TRUE(outcome.failures.empty());
            const TTempTree extracted;
            ASSERT_EQ(Shell("cd " + extracted.Root() + " && bsdtar -xf " + out.Path("p.tar")), 0);
            EXPECT_EQ(test::ReadWholeFile(extracted.Path("a.txt")), std::string(size, 'a'));
            continue;
        }
        EXPECT_TRUE(outcome.changed);
        ASSERT_EQ(outcome.failures.size(), 1u);
        EXPECT_EQ(outcome.failures[0].name, "a.txt");
        EXPECT_EQ(outcome.failures[0].reason, TCopyFailure::Changed);
        // Cut before its end: bsdtar fails on it, or finds nothing of the file in it.
        const std::string listing = out.Path("listing");
        const int listed = Shell("bsdtar -tf " + out.Path("p.tar") + " >" + listing + " 2>&1");
        EXPECT_TRUE(listed != 0 || test::ReadWholeFile(listing).value_or("a.txt").find("a.txt") ==
                                       std::string::npos);
    }
}

// A tree that holds the manifest's name at its top cannot be packed: its patch could not be told
// from its own file. Nothing is written.
TEST(PackPatch, ATreeHoldingTheManifestsNameIsRefused) {
    TTempTree tree({{".kestrune-patch", At(1600000000), "x"}, {"a", At(1600000000), "a"}});
    const TSnapshot before = TSnapshot::WithDetails();
    TTempTree out;
    const int fd = ::open(out.Path("p.tar").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const TPackOutcome outcome =
        PackPatch({tree.Root(), &before, {"a"}, {}, fd, TPatchFormat::Tar});
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    EXPECT_EQ(outcome.error, EEXIST);
    EXPECT_EQ(st.st_size, 0);
}

// A tick that answers false stops the packing, and what was written is no archive.
TEST(PackPatch, ATickThatAnswersFalseStopsIt) {
    TTempTree tree(test::ManyFiles(50));
    const TSnapshot before = TSnapshot::WithDetails();
    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i) lines.push_back("d0/f" + std::to_string(i) + ".txt");
    TTempTree out;
    const int fd = ::open(out.Path("p.tar").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const TPackOutcome outcome =
        PackPatch({tree.Root(), &before, lines, {}, fd, TPatchFormat::Tar},
                  [](const TExportProgress& p) { return p.filesDone < 10; });
    ::close(fd);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_LT(outcome.packed, 50u);
}

}  // namespace
}  // namespace kestrune
