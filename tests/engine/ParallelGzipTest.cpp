#include "ParallelGzip.h"

#define ZLIB_CONST
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Background.h"
#include "PatchArchiveReader.h"
#include "PatchPack.h"
#include "Snapshot.h"
#include "TempTree.h"

namespace kestrune {
namespace {

using test::At;
using test::TTempTree;

// Runs `command` through the shell; its exit status.
int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Text that repeats with small changes, as most of a tar of a program's files does.
std::string Text(std::size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line)
        text += "line " + std::to_string(line % 977) + " of a file that compresses well\n";
    text.resize(size);
    return text;
}

// What `input`, written in pieces of `piece` bytes, comes out as.
std::string Deflated(const std::string& input, unsigned workers, std::size_t blockSize,
                     std::size_t piece) {
    std::string out;
    TParallelGzip gzip(
        [&out](const char* data, std::size_t size) {
            out.append(data, size);
            return 0;
        },
        workers, blockSize);
    for (std::size_t at = 0; at < input.size(); at += piece)
        EXPECT_TRUE(gzip.Write(input.data() + at, std::min(piece, input.size() - at)));
    EXPECT_EQ(gzip.Finish(), 0);
    return out;
}

// The first gzip member of `stream`, inflated; `rest` is told how many bytes follow it.
std::string FirstMember(const std::string& stream, std::size_t& rest) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    z.next_in = reinterpret_cast<const Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    int status = Z_OK;
    while (status == Z_OK) {
        char chunk[1 << 16];
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END);
    rest = z.avail_in;
    inflateEnd(&z);
    return out;
}

struct TRoundTrip {
    const char* name;
    std::string input;
    std::size_t blockSize;
};

// Every size and kind of input comes back whole from the real gzip, in one member (its CRC and
// length checked by gzip -t and by zlib), whether deflated on the caller's thread or on several,
// and whatever pieces it came in.
TEST(ParallelGzip, RoundTripsThroughGzipAsOneMember) {
    const std::size_t small = std::size_t{64} << 10;
    const std::vector<TRoundTrip> cases = {
        {"empty", "", small},
        {"one byte", "x", small},
        {"one block exactly", RandomBytes(small, 1), small},
        {"random, a few blocks", RandomBytes(5 * small + 17, 2), small},
        {"text, many blocks", Text(3 << 20), small},
        {"one long run", std::string(std::size_t{5} << 20, 'a'), TParallelGzip::kBlockSize},
    };
    TTempTree out;
    for (const TRoundTrip& c : cases) {
        for (const unsigned workers : {1u, 4u}) {
            for (const std::size_t piece : {std::size_t{10240}, std::size_t{100003}}) {
                SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers) +
                             ", pieces of " + std::to_string(piece));
                const std::string stream = Deflated(c.input, workers, c.blockSize, piece);
                std::size_t rest = 0;
                EXPECT_TRUE(FirstMember(stream, rest) == c.input);
                EXPECT_EQ(rest, 0u);
                const std::string file = out.Path("stream.gz");
                out.AddFile("stream.gz", At(1600000000), stream);
                EXPECT_EQ(Shell("gzip -t " + file), 0);
                EXPECT_EQ(Shell("gzip -dc " + file + " > " + out.Path("back")), 0);
                EXPECT_TRUE(test::ReadWholeFile(out.Path("back")) == c.input);
            }
        }
    }
    // Each block is primed with the 32 KiB before it: bytes that repeat across a block's start
    // cost no more than in one stream, where a block on its own would hold them again.
    const std::string pattern = RandomBytes(std::size_t{16} << 10, 4);
    std::string repeated;
    while (repeated.size() < (std::size_t{1} << 20)) repeated += pattern;
    const std::size_t blocks = Deflated(repeated, 4, small, 10240).size();
    uLongf whole = compressBound(static_cast<uLong>(repeated.size()));
    std::string one(whole, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(one.data()), &whole,
                        reinterpret_cast<const Bytef*>(repeated.data()), repeated.size(), 6),
              Z_OK);
    EXPECT_LT(blocks, 2 * whole) << "one stream: " << whole;
}

// Where the system has no threads to spare, or fewer than asked, the blocks are deflated on the
// threads it gave and the caller's, into the same stream.
TEST(ParallelGzip, FewerThreadsThanAskedGiveTheSameStream) {
    const std::string input = Text(std::size_t{1} << 20);
    const std::string expected = Deflated(input, 1, std::size_t{64} << 10, 10240);
    for (const int starts : {0, 1}) {
        SCOPED_TRACE(starts);
        FailThreadStartsAfterForTests(starts);
        const std::string stream = Deflated(input, 4, std::size_t{64} << 10, 10240);
        FailThreadStartsForTests(false);
        EXPECT_TRUE(stream == expected);
    }
}

// A failed write of the output is reported with its errno, whether it fails on a block written
// as the input comes or on the last one; nothing more is written after it.
TEST(ParallelGzip, AFailedWriteIsReportedAndEndsTheOutput) {
    for (const std::size_t size : {std::size_t{100}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        int calls = 0;
        int callsAfter = 0;
        TParallelGzip gzip(
            [&](const char*, std::size_t) {
                if (calls++ > 0) ++callsAfter;
                return ENOSPC;
            },
            4, std::size_t{64} << 10);
        const std::string input = RandomBytes(size, 3);
        bool written = true;
        for (std::size_t at = 0; at < input.size() && written; at += 10240)
            written = gzip.Write(input.data() + at, std::min<std::size_t>(10240, size - at));
        EXPECT_EQ(gzip.Finish(), ENOSPC);
        EXPECT_EQ(gzip.Error(), ENOSPC);
        EXPECT_EQ(callsAfter, 0);
        EXPECT_FALSE(gzip.Write("x", 1));
    }
}

// An abandoned stream, or one never finished, ends where it stands: its blocks so far inflate to
// the start of the input, but no gzip takes it for whole.
TEST(ParallelGzip, AnAbandonedStreamIsCut) {
    const std::string input = Text(std::size_t{2} << 20);
    for (const bool abandon : {true, false}) {
        SCOPED_TRACE(abandon ? "abandoned" : "destroyed");
        std::string stream;
        {
            TParallelGzip gzip(
                [&stream](const char* data, std::size_t size) {
                    stream.append(data, size);
                    return 0;
                },
                4, std::size_t{64} << 10);
            ASSERT_TRUE(gzip.Write(input.data(), input.size()));
            if (abandon) {
                gzip.Abandon();
                EXPECT_FALSE(gzip.Write("x", 1));
                EXPECT_NE(gzip.Finish(), 0);
            }
        }
        TTempTree out;
        out.AddFile("cut.gz", At(1600000000), stream);
        EXPECT_NE(Shell("gzip -t " + out.Path("cut.gz") + " 2>/dev/null"), 0);
        EXPECT_NE(
            Shell("gzip -dc " + out.Path("cut.gz") + " > " + out.Path("start") + " 2>/dev/null"),
            0);
        const std::string start = test::ReadWholeFile(out.Path("start")).value_or("?");
        EXPECT_TRUE(input.starts_with(start));
    }
}

// A .tar.gz patch of files large enough to be deflated on several cores reads back through the
// reader that apply uses and through the real tar, and fails with the output's errno where the
// output cannot be written.
TEST(ParallelGzip, APackedTarGzReadsBackAndReportsAFullOutput) {
    TTempTree tree;
    std::vector<std::string> lines;
    for (unsigned i = 0; i < 6; ++i) {
        const std::string name = "f" + std::to_string(i);
        tree.AddFile(name, At(1600000000),
                     i % 2 == 0 ? RandomBytes(std::size_t{700} << 10, i) : Text(1 << 20));
        lines.push_back(name);
    }
    tree.AddFile("tiny", At(1600000000), "tiny");
    const TSnapshot before = TSnapshot::WithDetails();
    TTempTree out;
    const std::string archive = out.Path("p.tar.gz");
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const TPackOutcome outcome =
        PackPatch({tree.Root(), &before, lines, {}, fd, TPatchFormat::TarGz});
    ::close(fd);
    ASSERT_EQ(outcome.error, 0);
    ASSERT_EQ(outcome.packed, lines.size());
    EXPECT_EQ(Shell("gzip -t " + archive), 0);

    const int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    TPatchArchiveReader reader;
    ASSERT_FALSE(reader.Open(in));
    std::optional<TArchiveTrouble> trouble;
    std::vector<std::string> read;
    while (const std::optional<TArchiveEntry> entry = reader.Next(trouble)) {
        std::string bytes;
        const TPatchArchiveReader::TRead data = reader.ReadData([&](const char* at, std::size_t n) {
            bytes.append(at, n);
            return true;
        });
        EXPECT_FALSE(data.trouble);
        if (entry->name != kPatchManifestName) {
            EXPECT_TRUE(test::ReadWholeFile(tree.Path(entry->name)) == bytes) << entry->name;
            read.push_back(entry->name);
        }
    }
    ::close(in);
    EXPECT_FALSE(trouble) << trouble->what;
    EXPECT_EQ(read, lines);
    const TTempTree extracted;
    ASSERT_EQ(Shell("cd " + extracted.Root() + " && tar -xzf " + archive), 0);
    for (const std::string& name : lines)
        EXPECT_TRUE(test::ReadWholeFile(extracted.Path(name)) ==
                    test::ReadWholeFile(tree.Path(name)));

    // A small patch fails on the stream's end, a large one on the way.
    for (const std::vector<std::string>& some : {std::vector<std::string>{"tiny"}, lines}) {
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        const TPackOutcome failed =
            PackPatch({tree.Root(), &before, some, {}, full, TPatchFormat::TarGz});
        ::close(full);
        EXPECT_EQ(failed.error, ENOSPC) << some.size();
    }
}

}  // namespace
}  // namespace kestrune
