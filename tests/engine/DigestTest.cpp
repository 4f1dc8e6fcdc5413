#include "Digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Background.h"
#include "FastPulses.h"
#include "Fd.h"
#include "OpenBeneath.h"
#include "SnapshotFile.h"
#include "TempTree.h"

namespace kestrune {
namespace {

using test::At;
using test::UtcTime;

// What coreutils' sha256sum says of a file.
std::string Sha256sum(const std::string& path) {
    const std::string command = "sha256sum < '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char hex[65] = {};
    const std::size_t got = std::fread(hex, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(hex, got);
}

// The digests of real files, beside sha256sum, and why the ones that cannot be worked out
// cannot: each file is opened below the root without following a link, and only a regular file
// is read.
TEST(Digest, MatchesSha256sumAndRefusesWhatIsNoLongerARegularFile) {
    const std::timespec t = At(UtcTime(2024, 1, 1));
    std::string large(3 * 1024 * 1024 + 17, '\0');  // more than one read's chunk
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
    test::TTempTree tree({{"empty", t, ""}, {"small.txt", t, "abc"}, {"deep/er/large", t, large}});
    tree.AddFile("real/target", t, "through a link");
    tree.AddLink("via", "real", t);
    tree.AddLink("link.txt", "small.txt", t);
    tree.AddFifo("fifo", t);

    TSnapshot snapshot = TSnapshot::WithDetails();
    const std::vector<std::string> names = {"empty",    "small.txt", "deep/er/large", "via/target",
                                            "link.txt", "fifo",      "missing"};
    for (const std::string& name : names) snapshot.Append(name, TEntryDetail{t, 0, 0100644});
    TDigester digester(tree.Root());
    for (std::size_t i = 0; i < names.size(); ++i) digester.Add(i, names[i], 1);
    ASSERT_TRUE(digester.Finish([](TTickReason) { return true; }));
    EXPECT_EQ(digester.BytesDone(), 3u) << "the files read, not those that failed";
    const std::vector<TUndigested> failed = digester.Deliver(snapshot);

    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_NE(snapshot.DigestOf(i), nullptr) << names[i];
        EXPECT_EQ(FormatDigest(*snapshot.DigestOf(i)), Sha256sum(tree.Path(names[i]))) << names[i];
    }
    ASSERT_EQ(failed.size(), 4u);
    EXPECT_EQ(failed[0].index, 3u);
    EXPECT_EQ(failed[0].error, ELOOP);  // a link on the way
    EXPECT_EQ(failed[1].index, 4u);
    EXPECT_EQ(failed[1].error, ELOOP);  // the file itself is a link
    EXPECT_EQ(failed[2].index, 5u);
    EXPECT_EQ(failed[2].error, EINVAL);  // a FIFO: not read, not waited for
    EXPECT_EQ(failed[3].index, 6u);
    EXPECT_EQ(failed[3].error, ENOENT);
    for (std::size_t i = 3; i < names.size(); ++i) EXPECT_EQ(snapshot.DigestOf(i), nullptr);
}

// Files queued with their real sizes, small ones a batch at a time and large ones each on its own,
// all come back with their digests, and a file that fails in the middle of a batch fails alone.
TEST(Digest, SmallFilesInBatchesAndLargeOnesAloneAllComeBack) {
    const std::timespec t = At(UtcTime(2024, 1, 1));
    test::TTempTree tree;
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    for (std::size_t i = 0; i < 40; ++i) {
        // Small files of a few bytes to 64 KiB: more than one batch by count and by bytes.
        std::string data(i * i * 41, static_cast<char>('a' + i % 26));
        names.push_back("small/" + std::to_string(i));
        sizes.push_back(data.size());
        tree.AddFile(names.back(), t, data);
        if (i % 13 == 7) {
            names.push_back("large" + std::to_string(i));
            std::string large((std::size_t{1} << 20) + i, '\0');
            for (std::size_t j = 0; j < large.size(); ++j) large[j] = static_cast<char>(j * i);
            sizes.push_back(large.size());
            tree.AddFile(names.back(), t, large);
        }
    }
    const std::size_t missing = 20;
    names.insert(names.begin() + missing, "small/missing");
    sizes.insert(sizes.begin() + missing, 100);

    TSnapshot snapshot = TSnapshot::WithDetails();
    for (const std::string& name : names) snapshot.Append(name, TEntryDetail{t, 0, 0100644});
    TDigester digester(tree.Root());
    for (std::size_t i = 0; i < names.size(); ++i) digester.Add(i, names[i], sizes[i]);
    ASSERT_TRUE(digester.Finish([](TTickReason) { return true; }));
    const std::vector<TUndigested> failed = digester.Deliver(snapshot);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].index, missing);
    EXPECT_EQ(failed[0].error, ENOENT);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == missing) continue;
        ASSERT_NE(snapshot.DigestOf(i), nullptr) << names[i];
        EXPECT_EQ(FormatDigest(*snapshot.DigestOf(i)), Sha256sum(tree.Path(names[i]))) << names[i];
    }
}

// A large file is read on a thread of its own beside its hashing, or by the hashing thread where no
// thread can be had; either way it gives sha256sum's digest, and a failed read fails it.
TEST(Digest, LargeFilesAreReadBesideTheHashingOrWithoutAThread) {
    std::string large((std::size_t{17} << 20) + 12345, '\0');  // past the size read beside
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 253);
    test::TTempTree tree({{"large.bin", At(UtcTime(2024, 1, 1)), large}});
    const std::string path = tree.Path("large.bin");
    const std::atomic<bool> stop{false};
    for (const bool noThread : {false, true}) {
        SCOPED_TRACE(noThread ? "without a thread" : "beside the hashing");
        FailThreadStartsForTests(noThread);
        const TFd reading(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const TResult<TDigest> digest = DigestOfFile(reading.Get(), stop);
        ASSERT_TRUE(digest) << std::strerror(digest ? 0 : digest.error().error);
        EXPECT_EQ(FormatDigest(*digest), Sha256sum(path));
        const TFd writing(::open(path.c_str(), O_WRONLY | O_CLOEXEC));  // every read fails
        const TResult<TDigest> failed = DigestOfFile(writing.Get(), stop);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().error, EBADF);
    }
    FailThreadStartsForTests(false);
}

// Empties the folder open as `fd`, whose folders each hold one folder or file, at any depth.
void RemoveChain(int fd) {
    for (const std::string& name : test::ListFolder("/proc/self/fd/" + std::to_string(fd))) {
        const int below = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (below >= 0) {
            RemoveChain(below);
            ::close(below);
        }
        ::unlinkat(fd, name.c_str(), below >= 0 ? AT_REMOVEDIR : 0);
    }
}

// A file whose name below the root is longer than PATH_MAX, which the walk records, is read as
// any other: the open goes name by name where one call cannot take the whole name, with openat2
// and without.
TEST(Digest, NamesLongerThanPathMaxAreRead) {
    test::TTempTree tree;
    const std::string folder(200, 'd');
    std::string name;
    int fd = ::open(tree.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd >= 0 && name.size() < 5000) {
        ::mkdirat(fd, folder.c_str(), 0755);
        const int next = ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        name += folder + "/";
    }
    ASSERT_GE(fd, 0);
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(fd);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "abc", 3), 3);
    ::close(file);
    name += "f";

    for (const bool openat2 : {true, false}) {
        UseOpenat2ForTests(openat2);
        TSnapshot snapshot = TSnapshot::WithDetails();
        snapshot.Append(name, TEntryDetail{});
        TDigester digester(tree.Root());
        digester.Add(0, name, 3);
        ASSERT_TRUE(digester.Finish([](TTickReason) { return true; }));
        const std::vector<TUndigested> failed = digester.Deliver(snapshot);
        EXPECT_TRUE(failed.empty()) << (openat2 ? "openat2: " : "by name: ")
                                    << std::strerror(failed.empty() ? 0 : failed[0].error);
        ASSERT_NE(snapshot.DigestOf(0), nullptr);
        EXPECT_EQ(FormatDigest(*snapshot.DigestOf(0)),
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
    UseOpenat2ForTests(true);
    const int root = ::open(tree.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    RemoveChain(root);
    ::close(root);
}

// The wait ticks whenever a file is done or the tick period has passed; the first of those comes
// with most files still queued, and answering false stops the workers there.
TEST(Digest, ATickAnsweringFalseStopsTheWorkers) {
    // Enough files that the workers are far from done when the first pulse comes, at once: with
    // the usual period a loaded machine's workers could finish them all before it.
    const test::TFastPulses fast;
    constexpr int kFiles = 64;
    test::TTempTree tree;
    const std::string data(std::size_t{1024} * 1024, 'x');
    for (int i = 0; i < kFiles; ++i) tree.AddFile("f" + std::to_string(i), At(1), data);
    TDigester digester(tree.Root());
    for (int i = 0; i < kFiles; ++i)
        digester.Add(static_cast<std::size_t>(i), "f" + std::to_string(i), 1);
    int ticks = 0;
    const bool finished = digester.Finish([&](TTickReason reason) {
        EXPECT_EQ(reason, TTickReason::Pulse);
        ++ticks;
        return false;
    });
    EXPECT_FALSE(finished);
    EXPECT_EQ(ticks, 1);
    TSnapshot snapshot = TSnapshot::WithDetails();
    for (int i = 0; i < kFiles; ++i) snapshot.Append("f" + std::to_string(i), TEntryDetail{});
    digester.Deliver(snapshot);
    std::size_t digested = 0;
    for (std::size_t i = 0; i < snapshot.Count(); ++i) digested += snapshot.DigestOf(i) ? 1u : 0u;
    EXPECT_LT(digested, static_cast<std::size_t>(kFiles));
}

// Where no worker can be started the caller's thread reads the files, and its wait ticks as the
// workers' does, within a file too: a tick answering false stops it at once, in the middle of
// the large file here.
TEST(Digest, WithoutWorkersTheReadingTicksAndStops) {
    const test::TFastPulses fast;
    test::TTempTree tree;
    tree.AddFile("large.bin", At(1));
    ASSERT_EQ(::truncate(tree.Path("large.bin").c_str(), off_t{64} << 20), 0);
    tree.AddFile("small.txt", At(1), "abc");
    FailThreadStartsForTests(true);
    TDigester digester(tree.Root());
    FailThreadStartsForTests(false);
    digester.Add(0, "large.bin", std::uint64_t{64} << 20);
    digester.Add(1, "small.txt", 3);
    int ticks = 0;
    const bool finished = digester.Finish([&](TTickReason reason) {
        EXPECT_EQ(reason, TTickReason::Pulse);
        return ++ticks < 3;  // before the first file, before its first chunk, after it
    });
    EXPECT_FALSE(finished);
    EXPECT_EQ(ticks, 3);
    TSnapshot snapshot = TSnapshot::WithDetails();
    snapshot.Append("large.bin", TEntryDetail{});
    snapshot.Append("small.txt", TEntryDetail{});
    digester.Deliver(snapshot);
    EXPECT_EQ(snapshot.DigestOf(0), nullptr);
    EXPECT_EQ(snapshot.DigestOf(1), nullptr);
    EXPECT_EQ(digester.BytesDone(), 0u) << "a file whose reading was cancelled is not done";
}

}  // namespace
}  // namespace kestrune
