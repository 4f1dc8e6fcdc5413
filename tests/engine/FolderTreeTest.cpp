// The export's folders below a root, kept open for the lines that follow.

#include <fcntl.h>
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "FolderTree.h"
#include "TempTree.h"

namespace kestrune {
namespace {

TFolderTree ReadTree(const std::string& root, std::size_t kept) {
    return TFolderTree(TFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
                       TFolderTree::TMode::Read, kept, 0);
}

// A folder moved away on disk is still found by its old name while the tree keeps it open, and no
// longer once the tree has closed it: that tells which folders were kept.
TEST(FolderTree, ClosesTheLeastRecentlyUsedFolderFirst) {
    test::TTempTree tree({{"a/"}, {"b/"}, {"c/"}});
    TFolderTree folders = ReadTree(tree.Root(), 2);
    for (const char* name : {"a", "b", "a", "c"})
        ASSERT_EQ(folders.Open(name).reach, TReach::Opened) << name;
    for (const char* name : {"a", "b"})
        ASSERT_EQ(
            ::rename(tree.Path(name).c_str(), tree.Path(std::string(name) + "-moved").c_str()), 0);
    EXPECT_EQ(folders.Open("a").reach, TReach::Opened) << "a was used after b, so b had to go";
    const TFolder b = folders.Open("b");
    EXPECT_EQ(b.reach, TReach::Failed);
    EXPECT_EQ(b.error, ENOENT);
}

}  // namespace
}  // namespace kestrune
