#include "PackReadAhead.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Background.h"
#include "Digest.h"
#include "Fd.h"
#include "TempTree.h"

namespace kestrune {
namespace {

using test::At;
using test::TTempTree;

TDigest DigestOf(const std::string& path) {
    const TFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const std::atomic<bool> stop{false};
    const TResult<TDigest> digest = DigestOfFile(file.Get(), stop);
    EXPECT_TRUE(digest.has_value());
    return digest.value_or(TDigest{});
}

// Each line is found as lstat tells it, below the root through no link, and each regular file is
// read with its digest, small ones kept; a name that climbs out or holds a NUL is not looked at,
// a FIFO never waited for. With a thread of its own and without one.
TEST(PackReadAhead, EachLineIsFoundAsItStandsAndEachFileReadWithItsDigest) {
    TTempTree tree({{"a.txt", At(1600000000), "a"},
                    {"real/b.txt", At(1600000000), "bb"},
                    {"big.bin", At(1600000000), std::string((std::size_t{2} << 20) + 3, 'x')}});
    tree.AddFifo("fifo", At(1600000000));
    tree.AddLink("link", "real", At(1600000000));
    const std::string nul("with\0nul", 8);
    const std::vector<std::string> names = {"a.txt",      "real/",   "link",     "link/b.txt",
                                            "missing",    "fifo",    "../a.txt", nul,
                                            "real/b.txt", "big.bin", "a.txt"};
    struct TExpected {
        const char* name;
        std::optional<TCopyFailure> why;
        mode_t type;
    };
    const std::vector<TExpected> expected = {
        {"a.txt", std::nullopt, S_IFREG},
        {"real/", std::nullopt, S_IFDIR},
        {"link", std::nullopt, S_IFLNK},
        {"link/b.txt", TCopyFailure::ThroughLink, 0},
        {"missing", TCopyFailure::MissingSource, 0},
        {"fifo", TCopyFailure::NotRegularFile, 0},
        {"real/b.txt", std::nullopt, S_IFREG},
        {"big.bin", std::nullopt, S_IFREG},
    };
    for (const bool noThread : {false, true}) {
        SCOPED_TRACE(noThread ? "without a thread" : "on threads");
        FailThreadStartsForTests(noThread);
        TPackReadAhead ahead(tree.Root(), names);
        TTicker ticker([](TTickReason) { return true; });
        ASSERT_TRUE(ahead.WaitLooked(ticker));
        ASSERT_TRUE(ahead.WaitRead(ticker));
        FailThreadStartsForTests(false);
        for (const TExpected& e : expected) {
            SCOPED_TRACE(e.name);
            const TLineRead* line = ahead.Find(e.name);
            ASSERT_NE(line, nullptr);
            ASSERT_TRUE(line->looked);
            EXPECT_EQ(line->why ? std::optional(line->why->first) : std::nullopt, e.why);
            if (e.why) continue;
            EXPECT_EQ(line->st.st_mode & S_IFMT, e.type);
            if (e.type != S_IFREG) continue;
            const std::string path = tree.Path(e.name);
            EXPECT_EQ(line->read.error, 0);
            EXPECT_EQ(line->read.size, static_cast<std::uint64_t>(line->st.st_size));
            EXPECT_EQ(line->read.digest, DigestOf(path));
            EXPECT_EQ(line->read.kept, line->read.size <= kKeepLargest);
            if (line->read.kept) {
                EXPECT_EQ(line->read.bytes, test::ReadWholeFile(path));
            }
        }
        for (const std::string& name : {std::string("../a.txt"), nul}) {
            ASSERT_NE(ahead.Find(name), nullptr);
            EXPECT_FALSE(ahead.Find(name)->looked);
        }
        EXPECT_EQ(ahead.Find("never named"), nullptr);
        EXPECT_EQ(ahead.BytesRead(), 1 + 2 + (std::size_t{2} << 20) + 3);
    }
}

// A read-ahead stopped part-way, or dropped unwaited, ends at once: a wait after the stop does
// not hang and says whether it was cut short, and what it read whole has its right digest.
TEST(PackReadAhead, StoppedPartWayItEndsWithWhatItReadWhole) {
    TTempTree tree(test::ManyFiles(300));
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) names.push_back("d0/f" + std::to_string(i) + ".txt");
    { TPackReadAhead dropped(tree.Root(), names); }
    TPackReadAhead ahead(tree.Root(), names);
    ahead.Stop();
    TTicker ticker([](TTickReason) { return true; });
    const bool whole = ahead.WaitRead(ticker);
    for (const std::string& name : names) {
        const TLineRead* line = ahead.Find(name);
        ASSERT_NE(line, nullptr);
        if (whole) {
            EXPECT_EQ(line->read.error, 0) << name;
        }
        if (!line->looked || line->read.error != 0 || line->read.size == 0) continue;
        EXPECT_EQ(line->read.digest, DigestOf(tree.Path(name))) << name;
    }
}

}  // namespace
}  // namespace kestrune
