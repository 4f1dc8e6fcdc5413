// Relative names and the one open below a folder that the walk, the export and the digests share.

#include "RelativePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OpenBeneath.h"
#include "TempTree.h"

namespace kestrune {
namespace {

using test::At;
using test::UtcTime;

std::vector<std::string> Parts(std::string_view name) {
    std::vector<std::string> parts;
    for (const std::string_view part : Components(name)) parts.emplace_back(part);
    return parts;
}

// Each row: a name, its components, whether it climbs out, its first fault and its place.
struct TNameRow {
    const char* name;
    std::vector<std::string> parts;
    bool climbsOut;
    TComponentKind firstFault;
    const char* place;
};

TEST(RelativePath, ComponentsTheRuleAndThePlace) {
    using K = TComponentKind;
    const std::vector<TNameRow> rows = {
        {"", {}, false, K::Name, ""},
        {"a.txt", {"a.txt"}, false, K::Name, "a.txt"},
        {"a/b/c", {"a", "b", "c"}, false, K::Name, "a/b/c"},
        {"a//b/", {"a", "", "b", ""}, false, K::NamesNothing, "a/b"},
        {"/a.txt", {"", "a.txt"}, false, K::NamesNothing, "a.txt"},
        {"./a/./b", {".", "a", ".", "b"}, false, K::NamesNothing, "a/b"},
        {"a/../b", {"a", "..", "b"}, true, K::Up, ""},
        {"a//..", {"a", "", ".."}, true, K::NamesNothing, ""},  // the first fault, in order
        {"..hidden/a..b/...", {"..hidden", "a..b", "..."}, false, K::Name, "..hidden/a..b/..."},
    };
    for (const TNameRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Parts(row.name), row.parts);
        EXPECT_EQ(ClimbsOut(row.name), row.climbsOut);
        EXPECT_EQ(FirstFault(row.name), row.firstFault);
        if (!row.climbsOut) {
            EXPECT_EQ(PlaceOf(row.name), row.place);
        }
    }
    EXPECT_EQ(SplitLast("a/b/c").folder, "a/b");
    EXPECT_EQ(SplitLast("a/b/c").last, "c");
    EXPECT_EQ(SplitLast("c").folder, "");
    EXPECT_EQ(SplitLast("a/").last, "");
    EXPECT_TRUE(IsBelow("a/b", "a"));
    EXPECT_FALSE(IsBelow("ab", "a"));
    EXPECT_FALSE(IsBelow("a", "a"));
}

// What is opened below a root, and why not, is the same in one call and name by name.
class OpenBeneathTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { UseOpenat2ForTests(GetParam()); }
    void TearDown() override { UseOpenat2ForTests(true); }
};

// The path of what `fd` has open.
std::string PathOf(int fd) {
    char path[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    return {path, n > 0 ? static_cast<std::size_t>(n) : 0};
}

// The errno of opening `name` below `root` (0 when it opened), and what it opened.
std::pair<int, std::string> Open(const std::string& root, std::string_view name, int flags) {
    const TFd base(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    TBeneath how;
    how.flags = flags;
    TResult<TFd> opened = OpenBeneath(base.Get(), name, how);
    if (!opened) return {opened.error().error, ""};
    return {0, PathOf(opened->Get())};
}

TEST_P(OpenBeneathTest, OpensBelowAndRefusesLinksAndWaysOut) {
    const std::timespec t = At(UtcTime(2024, 1, 1));
    test::TTempTree tree({{"a/b/f", t, "x"}, {"a/file", t, "y"}});
    tree.AddLink("via", "a", t);
    tree.AddLink("a/fl", "b/f", t);
    tree.AddLink("a/b/up", "..", t);
    constexpr int kFile = O_RDONLY;
    constexpr int kFolder = O_RDONLY | O_DIRECTORY;
    struct TRow {
        const char* name;
        int flags;
        int error;
        const char* opened;  // below the root, when it opened
    };
    const std::vector<TRow> rows = {
        {"a/b/f", kFile, 0, "a/b/f"},
        {"a/b", kFolder, 0, "a/b"},
        {"a//./b/", kFolder, 0, "a/b"},
        {"f", kFile, ENOENT, nullptr},
        {"a/missing/f", kFile, ENOENT, nullptr},
        {"via/b/f", kFile, ELOOP, nullptr},  // a link on the way
        {"a/fl", kFile, ELOOP, nullptr},     // a link at the end
        {"via", kFolder, ELOOP, nullptr},    // a link to a folder, opened as one
        {"a/b/up/b", kFolder, ELOOP, nullptr},
        {"a/file/f", kFile, ENOTDIR, nullptr},
        {"a/../a/b", kFolder, EXDEV, nullptr},
        {"/a", kFolder, EXDEV, nullptr},
        {"", kFolder, ENOENT, nullptr},
    };
    for (const TRow& row : rows) {
        const auto [error, opened] = Open(tree.Root(), row.name, row.flags);
        EXPECT_EQ(error, row.error) << row.name << ": " << std::strerror(error);
        if (row.opened != nullptr) {
            EXPECT_EQ(opened, tree.Path(row.opened)) << row.name;
        }
    }
}

// Empties the folder open as `fd` at any depth, by descriptors: by path, the deepest names would
// be too long.
void RemoveBelow(int fd) {
    for (const std::string& name : test::ListFolder("/proc/self/fd/" + std::to_string(fd))) {
        const TFd below(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        if (below.Valid()) RemoveBelow(below.Get());
        ::unlinkat(fd, name.c_str(), below.Valid() ? AT_REMOVEDIR : 0);
    }
}

// A name longer than PATH_MAX, which the walk records, opens as any other: in calls of as many
// names as fit, or name by name.
TEST_P(OpenBeneathTest, NamesLongerThanPathMaxOpen) {
    test::TTempTree tree;
    const std::string folder(250, 'd');
    std::string name;
    TFd at(::open(tree.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (name.size() < std::size_t{3} * PATH_MAX) {
        ASSERT_EQ(::mkdirat(at.Get(), folder.c_str(), 0755), 0);
        at = TFd(::openat(at.Get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        name += (name.empty() ? "" : "/") + folder;
    }
    ASSERT_GE(::mkdirat(at.Get(), "end", 0755), 0);
    struct stat want;
    ASSERT_EQ(::fstatat(at.Get(), "end", &want, 0), 0);

    const TFd base(::open(tree.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    TResult<TFd> opened = OpenBeneath(base.Get(), name + "/end", TBeneath{});
    ASSERT_TRUE(opened) << std::strerror(opened.error().error);
    struct stat got;
    ASSERT_EQ(::fstat(opened->Get(), &got), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
    EXPECT_EQ(ErrorOf(OpenBeneath(base.Get(), name + "/none", TBeneath{})), ENOENT);
    RemoveBelow(base.Get());
}

// The export's destination: missing folders are made, each new entry's folder told once, and a
// link on the way is refused before anything is made beyond it.
TEST_P(OpenBeneathTest, CreatesMissingFoldersButNothingThroughALink) {
    const std::timespec t = At(UtcTime(2024, 1, 1));
    test::TTempTree tree({{"a/"}});
    tree.AddLink("via", "a", t);
    const TFd base(::open(tree.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> made;
    TBeneath how;
    how.create = true;
    how.made = [&](int folder) { made.push_back(PathOf(folder)); };
    ASSERT_TRUE(OpenBeneath(base.Get(), "a/b/c", how));
    EXPECT_EQ(made, (std::vector<std::string>{tree.Path("a"), tree.Path("a/b")}));
    EXPECT_TRUE(test::IsFolder(tree.Path("a/b/c")));
    made.clear();
    EXPECT_EQ(ErrorOf(OpenBeneath(base.Get(), "via/x/y", how)), ELOOP);
    EXPECT_TRUE(made.empty());
    EXPECT_FALSE(test::Exists(tree.Path("a/x")));
}

INSTANTIATE_TEST_SUITE_P(Resolving, OpenBeneathTest, ::testing::Values(true, false),
                         [](const auto& p) {
                             return std::string(p.param ? "InOneCall" : "NameByName");
                         });

}  // namespace
}  // namespace kestrune
