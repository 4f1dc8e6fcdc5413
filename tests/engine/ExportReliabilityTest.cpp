// The export under the conditions that most often cost data: a crash soon after it reported, a
// stop in the middle of a copy, sparse files, and a file system that copies less than asked.

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Export.h"
#include "ExportHooks.h"
#include "ExportTestSupport.h"
#include "TempTree.h"

namespace kestrune {
namespace {

using test::At;
using test::Describe;
using test::Failures;
using test::ListFiles;
using test::ListFolder;
using test::Pattern;
using test::ReadWholeFile;
using test::SameContents;
using test::Sorted;
using test::StatOf;
using test::TFailure;
using test::TTempTree;
using test::UtcTime;

// The ext4 shutdown ioctl and its flag that drops everything not yet in the journal on disk, as
// a power cut would (linux/ext4.h is not installed with the kernel's user headers).
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kShutdownNoLogFlush = 0x2;

bool RunCommand(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Makes every folder below `folder` durable, and with it, on a journalling file system, every
// change made before: what the journal's periodic commit does a few seconds after any change.
void SyncFolders(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
    test::ForEachEntry(folder, [&](const std::string& name) {
        if (test::IsFolder(folder + "/" + name)) SyncFolders(folder + "/" + name);
    });
}

// Once the export has reported, a crash must lose nothing it copied: neither a new file nor the
// new version of an earlier one. The export goes to a fresh ext4 image, loop-mounted in a mount
// namespace of the child's own; the journal is then committed as it would be a few seconds later,
// the file system shut down as by a power cut, and mounted again.
TEST(ExportDurability, NothingCopiedIsLostToACrashAfterTheExportReported) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
    TTempTree work({{"mnt/"}});
    const std::string image = work.Path("fs.img"), mount = work.Path("mnt");
    if (!RunCommand("truncate -s 64M " + image) || !RunCommand("mkfs.ext4 -q -F " + image))
        GTEST_SKIP() << "cannot make an ext4 image (mkfs.ext4 missing?)";

    TTempTree src;
    std::vector<std::string> lines;
    std::vector<std::string> contents;
    for (int i = 0; i < 10; ++i) {
        const std::string name = (i % 2 ? "data/maps/file" : "file") + std::to_string(i) + ".bin";
        contents.push_back(Pattern(100'000 + 37'000 * static_cast<std::size_t>(i)));
        src.AddFile(name, At(UtcTime(2024, 5, 1)), contents.back());
        lines.push_back(name);
    }
    const std::string from = src.Root();

    const auto child = test::RunInChild(
        [&]() -> std::string {
            if (::unshare(CLONE_NEWNS) != 0)
                return std::string("SKIP unshare: ") + std::strerror(errno);
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("SKIP mount --make-rprivate: ") + std::strerror(errno);
            const std::string mountCommand = "mount -o loop " + image + " " + mount;
            if (!RunCommand(mountCommand)) return "SKIP cannot loop-mount an ext4 image";
            const std::string dest = mount + "/out";
            // Earlier versions of some targets, made durable before the export.
            ::mkdir(dest.c_str(), 0755);
            ::mkdir((dest + "/data").c_str(), 0755);
            ::mkdir((dest + "/data/maps").c_str(), 0755);
            for (std::size_t i = 0; i < lines.size(); i += 3) {
                const int fd = ::open((dest + "/" + lines[i]).c_str(), O_WRONLY | O_CREAT, 0644);
                if (fd < 0 || ::write(fd, "earlier", 7) != 7) return "cannot write " + lines[i];
                ::close(fd);
            }
            ::sync();

            const TExportOutcome outcome = ExportPatch(from, dest, lines);
            if (outcome.copied != lines.size()) return "export failed:\n" + Describe(outcome);
            SyncFolders(dest);
            std::uint32_t flags = kShutdownNoLogFlush;
            const int fd = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY);
            if (fd < 0 || ::ioctl(fd, kExt4Shutdown, &flags) != 0)
                return std::string("SKIP shutdown ioctl: ") + std::strerror(errno);
            ::close(fd);
            if (::umount(mount.c_str()) != 0 || !RunCommand(mountCommand)) return "cannot remount";

            std::string report;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const auto read = ReadWholeFile(dest + "/" + lines[i]);
                if (read != contents[i]) {
                    report += lines[i] + ": " +
                              (read ? std::to_string(read->size()) + " bytes" : "missing") +
                              " instead of " + std::to_string(contents[i].size()) + "\n";
                }
            }
            ::umount(mount.c_str());
            return report.empty() ? "whole" : report;
        },
        60);
    ASSERT_TRUE(child.exited) << "signal " << child.signal;
    if (child.output.rfind("SKIP ", 0) == 0) GTEST_SKIP() << child.output;
    EXPECT_EQ(child.output, "whole");
}

TEST(ExportProgress, CountsAddUpLineByLine) {
    TTempTree src, dst;
    src.AddFile("a.bin", At(UtcTime(2024, 1, 1)), Pattern((3u << 20) + 1));
    src.AddFile("b/c.bin", At(UtcTime(2024, 1, 1)), Pattern(100));
    src.AddFile("empty", At(UtcTime(2024, 1, 1)));
    const std::vector<std::string> lines = {"a.bin", "missing.txt", "b/", "b/c.bin", "empty"};
    std::vector<TExportProgress> ticks;
    const TExportOutcome outcome = ExportPatch(src.Root(), dst.Root(), lines, [&](const auto& p) {
        ticks.push_back(p);
        return true;
    });

    EXPECT_EQ(Failures(outcome),
              (std::vector<TFailure>{{1, "missing.txt", TCopyFailure::MissingSource}}));
    EXPECT_EQ(outcome.copied, 3u);
    EXPECT_FALSE(outcome.stopped);
    ASSERT_FALSE(ticks.empty());
    const std::uint64_t total = (3u << 20) + 1 + 100;
    std::vector<std::size_t> linesSeen;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        SCOPED_TRACE("tick " + std::to_string(i));
        EXPECT_EQ(ticks[i].filesTotal, lines.size());
        EXPECT_EQ(ticks[i].bytesTotal, total);
        EXPECT_LE(ticks[i].bytesDone, total);
        if (i > 0) {
            EXPECT_GE(ticks[i].filesDone, ticks[i - 1].filesDone);
            EXPECT_GE(ticks[i].bytesDone, ticks[i - 1].bytesDone);
        }
        if (linesSeen.empty() || linesSeen.back() != ticks[i].filesDone)
            linesSeen.push_back(ticks[i].filesDone);
    }
    EXPECT_EQ(linesSeen.back(), lines.size());
    EXPECT_EQ(ticks.back().bytesDone, total);
    for (std::size_t done = 1; done <= lines.size(); ++done) {
        EXPECT_NE(std::find(linesSeen.begin(), linesSeen.end(), done), linesSeen.end())
            << "no tick after line " << done - 1;
    }
}

// A batch holds descriptors of its copies and their folders until it is put in place; under a low
// limit of open files it must stay small enough to fit.
TEST(ExportBatches, FitALowLimitOfOpenFiles) {
    TTempTree src, dst;
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) {
        lines.push_back("d" + std::to_string(i) + "/sub/f" + std::to_string(i) + ".txt");
        src.AddFile(lines.back(), At(UtcTime(2024, 1, 1)), "data " + std::to_string(i));
    }
    const std::string from = src.Root(), to = dst.Root();
    const auto child = test::RunInChild([&]() -> std::string {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
        const TExportOutcome outcome = ExportPatch(from, to, lines);
        std::string out = "copied " + std::to_string(outcome.copied);
        if (!outcome.failures.empty()) {  // the first is enough to tell why
            out += ", line " + outcome.failures[0].name + ": " +
                   std::strerror(outcome.failures[0].error);
        }
        return out;
    });
    ASSERT_TRUE(child.exited) << "signal " << child.signal;
    EXPECT_EQ(child.output, "copied 300");
    EXPECT_EQ(ListFiles(dst.Root()).size(), 300u);
}

// The lines put in place are handed back on the caller's thread in the order of the list, batch
// after batch, folder lines among them; a line that failed is not.
TEST(ExportBatches, PlacedLinesComeBackInTheirOrder) {
    TTempTree src, dst;
    std::vector<std::string> lines;
    std::string expected;
    int missing = 0;
    for (int i = 0; i < 120; ++i) {
        if (i % 10 == 3) {
            lines.push_back("folder " + std::to_string(i) + "/");
        } else {
            lines.push_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt");
            if (i % 17 == 5) {  // missing from the source: fails on its line
                ++missing;
                continue;
            }
            src.AddFile(lines.back(), At(UtcTime(2024, 1, 1)), "data " + std::to_string(i));
        }
        expected += std::to_string(i) + " ";
    }
    const std::string from = src.Root(), to = dst.Root();
    const auto child = test::RunInChild([&]() -> std::string {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;  // batches of a few files
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
        std::string out;
        const std::thread::id caller = std::this_thread::get_id();
        TExportOptions options;
        options.placed = [&](std::size_t line) {
            out += std::this_thread::get_id() == caller ? std::to_string(line) + " " : "elsewhere ";
        };
        const TExportOutcome outcome = ExportPatch(
            from, to, lines, [](const TExportProgress&) { return true; }, options);
        return out + "| failed " + std::to_string(outcome.failures.size());
    });
    ASSERT_TRUE(child.exited) << "signal " << child.signal;
    EXPECT_EQ(child.output, expected + "| failed " + std::to_string(missing));
}

struct TStopCase {
    const char* label;
    bool midCopy;        // stop during the copy of the big file rather than after a line
    bool named = false;  // copies written under a temporary name from the start
};

std::ostream& operator<<(std::ostream& out, const TStopCase& c) {
    return out << c.label;
}

// Set by the tick once it has seen the big file part-way; until then the stand-in below holds the
// copy after its first piece, so that the stop comes during the copy however fast the disk is.
std::atomic<bool> gSeenPartWay{false};

ssize_t CopyThenWaitForTheTick(int in, off_t* inOffset, int out, off_t* outOffset,
                               std::size_t length, unsigned flags) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (*inOffset > 0 && !gSeenPartWay && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::copy_file_range(in, inOffset, out, outOffset, length, flags);
}

class ExportStopTest : public ::testing::TestWithParam<TStopCase> {
  protected:
    void SetUp() override {
        gSeenPartWay = false;
        if (GetParam().midCopy) ExportHooks().copyRange = &CopyThenWaitForTheTick;
        ExportHooks().namedTemporaries = GetParam().named;
    }
    void TearDown() override { ExportHooks() = {}; }
};

// A stop keeps every line done before it, abandons the one under way and leaves no temporary
// file; an earlier version of the abandoned file stays as it was.
TEST_P(ExportStopTest, KeepsTheLinesDoneAndLeavesNoPartialFile) {
    TTempTree src, dst;
    src.AddFile("first.txt", At(UtcTime(2024, 1, 1)), "first");
    src.AddFile("sub/big.bin", At(UtcTime(2024, 1, 1)), Pattern(40u << 20));
    src.AddFile("last.txt", At(UtcTime(2024, 1, 1)), "last");
    dst.AddFile("sub/big.bin", At(UtcTime(2000, 1, 1)), "earlier");
    const std::vector<std::string> lines = {"first.txt", "sub/big.bin", "last.txt"};
    bool stoppedMidCopy = false;
    const TExportOutcome outcome = ExportPatch(src.Root(), dst.Root(), lines, [&](const auto& p) {
        if (!GetParam().midCopy) return p.filesDone < 1;
        if (p.filesDone == 1 && p.bytesDone > 5) {
            stoppedMidCopy = true;
            gSeenPartWay = true;
            return false;
        }
        return true;
    });
    if (GetParam().midCopy) {
        ASSERT_TRUE(stoppedMidCopy) << "no tick came during the copy";
    }

    EXPECT_TRUE(outcome.stopped);
    EXPECT_TRUE(outcome.failures.empty()) << Describe(outcome);
    EXPECT_EQ(outcome.copied, 1u);
    EXPECT_EQ(ReadWholeFile(dst.Path("first.txt")), "first");
    EXPECT_TRUE(SameContents(ReadWholeFile(dst.Path("sub/big.bin")), std::string("earlier")));
    EXPECT_EQ(Sorted(ListFiles(dst.Root())), (std::vector<std::string>{"first.txt", "sub/big.bin"}))
        << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(When, ExportStopTest,
                         ::testing::Values(TStopCase{"BetweenLines", false},
                                           TStopCase{"DuringACopy", true},
                                           TStopCase{"DuringACopyUnderATemporaryName", true, true}),
                         [](const auto& p) { return std::string(p.param.label); });

// Nothing can run at SIGKILL, so no partial copy may ever have a name: an export killed in the
// middle of a copy, with an earlier copy complete but not yet in place, leaves no temporary file,
// neither while it runs nor after, and the earlier version of the target stays.
TEST(ExportKill, InTheMiddleOfACopyLeavesNoTemporaryFile) {
    TTempTree src, dst;
    src.AddFile("small.bin", At(UtcTime(2024, 1, 1)), Pattern(1u << 20));
    src.AddFile("sub/large.bin", At(UtcTime(2024, 1, 1)), Pattern(8u << 20));
    dst.AddFile("sub/large.bin", At(UtcTime(2000, 1, 1)), "earlier");
    {
        const int unnamed = ::open(dst.Root().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (unnamed < 0 && (errno == EOPNOTSUPP || errno == EISDIR))
            GTEST_SKIP() << "no unnamed files (O_TMPFILE) below /tmp: there a killed export "
                            "leaves its temporaries, as the README says";
        ::close(unnamed);
    }
    const std::string from = src.Root(), to = dst.Root();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        ::alarm(30);
        ExportPatch(from, to, {"small.bin", "sub/large.bin"}, [&](const TExportProgress& p) {
            if (p.filesDone == 1 && p.bytesDone > (1u << 20) && p.bytesDone < p.bytesTotal) {
                (void)!::write(ready[1], "k", 1);
                for (;;) ::pause();  // until the kill
            }
            return true;
        });
        (void)!::write(ready[1], "d", 1);  // done without a pause: the file was cloned at once
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    const ssize_t n = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    const std::vector<std::string> during = Sorted(ListFiles(dst.Root()));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(n, 1) << "the export ended without a word";
    if (c == 'd')
        GTEST_SKIP() << "the file system cloned the file in one step: no middle to kill in";
    const std::vector<std::string> expected = {"sub/large.bin"};
    EXPECT_EQ(during, expected) << "while the export runs";
    EXPECT_EQ(Sorted(ListFiles(dst.Root())), expected) << "after it was killed";
    EXPECT_EQ(ReadWholeFile(dst.Path("sub/large.bin")), "earlier");
}

struct TSparseCase {
    const char* label;
    std::vector<std::pair<off_t, std::size_t>> data;  // offset and size of each piece written
    off_t size;
};

std::ostream& operator<<(std::ostream& out, const TSparseCase& c) {
    return out << c.label;
}

class ExportSparseTest : public ::testing::TestWithParam<TSparseCase> {};

TEST_P(ExportSparseTest, HolesStayHoles) {
    TTempTree src, dst;
    src.AddFile("sparse.bin", At(UtcTime(2024, 1, 1)));
    {
        const int fd = ::open(src.Path("sparse.bin").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, GetParam().size), 0);
        for (const auto& [offset, size] : GetParam().data) {
            const std::string piece = Pattern(size);
            ASSERT_EQ(::pwrite(fd, piece.data(), size, offset), static_cast<ssize_t>(size));
        }
        ::close(fd);
        src.SetTime("sparse.bin", At(UtcTime(2024, 1, 1)));
    }
    const TExportOutcome outcome = ExportPatch(src.Root(), dst.Root(), {"sparse.bin"});
    ASSERT_EQ(outcome.copied, 1u) << Describe(outcome);

    const struct stat from = StatOf(src.Path("sparse.bin")), to = StatOf(dst.Path("sparse.bin"));
    EXPECT_EQ(to.st_size, from.st_size);
    EXPECT_TRUE(
        SameContents(ReadWholeFile(dst.Path("sparse.bin")), ReadWholeFile(src.Path("sparse.bin"))));
    EXPECT_LE(to.st_blocks, from.st_blocks + 16) << "the holes were filled in";
    EXPECT_EQ(to.st_mtim.tv_sec, UtcTime(2024, 1, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ExportSparseTest,
    ::testing::Values(TSparseCase{"DataBetweenHoles", {{1 << 20, 4096}, {9 << 20, 8192}}, 16 << 20},
                      TSparseCase{"HoleAtTheEnd", {{0, 65536}}, 16 << 20},
                      TSparseCase{"DataAtTheEnd", {{(16 << 20) - 10, 10}}, 16 << 20}),
    [](const auto& p) { return std::string(p.param.label); });

// Stand-ins for copy_file_range: one that copies a little and then answers 0, as a file system may
// well before the end of the file; one that shortens the source while it copies; and one that
// cannot copy between the two files at all, as between file systems on older kernels.
std::string gShortenedSource;

ssize_t CannotCopyRanges(int, off_t*, int, off_t*, std::size_t, unsigned) {
    errno = EXDEV;
    return -1;
}

ssize_t CopyOnceThenZero(int in, off_t* inOffset, int out, off_t* outOffset, std::size_t length,
                         unsigned flags) {
    if (*inOffset > 0) return 0;
    return ::copy_file_range(in, inOffset, out, outOffset, std::min<std::size_t>(length, 4096),
                             flags);
}

ssize_t ShortenSourceThenCopy(int in, off_t* inOffset, int out, off_t* outOffset,
                              std::size_t length, unsigned flags) {
    if (!gShortenedSource.empty()) {
        if (::truncate(gShortenedSource.c_str(), 100'000) != 0) return -1;
        gShortenedSource.clear();
    }
    return ::copy_file_range(in, inOffset, out, outOffset, length, flags);
}

struct TShortCase {
    const char* label;
    decltype(TExportHooks::copyRange) copyRange;
    std::size_t expectedSize;
};

std::ostream& operator<<(std::ostream& out, const TShortCase& c) {
    return out << c.label;
}

class ExportShortCopyTest : public ::testing::TestWithParam<TShortCase> {
  protected:
    void TearDown() override { ExportHooks() = {}; }
};

// A copy that ends early is checked against the source: the rest is read and written plainly, and
// only a source that really got shorter gives a shorter copy. Where ranges cannot be copied at
// all, the whole file is read and written.
TEST_P(ExportShortCopyTest, AnEarlyEndIsCheckedAgainstTheSource) {
    const std::string original = Pattern(300'000);
    TTempTree src({{"file.bin", At(UtcTime(2024, 1, 1)), original}}), dst;
    gShortenedSource = src.Path("file.bin");
    ExportHooks().copyRange = GetParam().copyRange;
    const TExportOutcome outcome = ExportPatch(src.Root(), dst.Root(), {"file.bin"});
    gShortenedSource.clear();

    EXPECT_TRUE(outcome.failures.empty()) << Describe(outcome);
    EXPECT_EQ(outcome.copied, 1u);
    EXPECT_TRUE(SameContents(ReadWholeFile(dst.Path("file.bin")),
                             original.substr(0, GetParam().expectedSize)));
    EXPECT_EQ(ListFolder(dst.Root()), std::vector<std::string>{"file.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ExportShortCopyTest,
    ::testing::Values(TShortCase{"ZeroBeforeTheEnd", &CopyOnceThenZero, 300'000},
                      TShortCase{"NoRangeCopyAtAll", &CannotCopyRanges, 300'000},
                      TShortCase{"SourceGotShorter", &ShortenSourceThenCopy, 100'000}),
    [](const auto& p) { return std::string(p.param.label); });

// The folder whose syncs fail with EIO, by its inode; 0 for every folder.
std::atomic<ino_t> gFailingFolder{0};

int FolderSyncFails(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        (gFailingFolder == 0 || gFailingFolder == st.st_ino)) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

struct TFolderSyncCase {
    const char* label;
    const char* failing;  // the folder below the destination whose syncs fail; "" for every one
    std::vector<TFailure> failures;
    std::vector<std::string> files;  // in the destination afterwards
};

std::ostream& operator<<(std::ostream& out, const TFolderSyncCase& c) {
    return out << c.label;
}

class ExportFolderSyncTest : public ::testing::TestWithParam<TFolderSyncCase> {
  protected:
    void TearDown() override {
        ExportHooks() = {};
        gFailingFolder = 0;
    }
};

// The renames, and the folders made for them, are durable when the export returns, or their lines
// fail: a folder whose sync fails fails the lines that renamed or made an entry in it.
TEST_P(ExportFolderSyncTest, FailsTheLinesItCouldNotMakeDurable) {
    const TFolderSyncCase& c = GetParam();
    TTempTree src({{"f", At(UtcTime(2024, 1, 1)), "f"},
                   {"old/g", At(UtcTime(2024, 1, 1)), "g"},
                   {"new/h", At(UtcTime(2024, 1, 1)), "h"}});
    TTempTree dst({{"old/"}});
    gFailingFolder = *c.failing ? StatOf(dst.Path(c.failing)).st_ino : 0;
    ExportHooks().fsync = &FolderSyncFails;
    const TExportOutcome outcome = ExportPatch(src.Root(), dst.Root(), {"f", "old/g", "new/h"});
    ExportHooks() = {};

    EXPECT_EQ(Failures(outcome), c.failures) << Describe(outcome);
    for (const auto& f : outcome.failures) EXPECT_EQ(f.error, EIO) << f.name;
    EXPECT_EQ(outcome.copied, 3 - c.failures.size());
    EXPECT_EQ(Sorted(ListFiles(dst.Root())), c.files);
}

INSTANTIATE_TEST_SUITE_P(Folders, ExportFolderSyncTest,
                         ::testing::Values(
                             // The root holds the rename of "f" and the new folder "new", made
                             // before its copy was in place: "new/h" fails before its rename.
                             TFolderSyncCase{"TheRoot",
                                             ".",
                                             {{0, "f", TCopyFailure::NotWritable},
                                              {2, "new/h", TCopyFailure::NotWritable}},
                                             {"f", "old/g"}},
                             TFolderSyncCase{"AFolderThatWasThere",
                                             "old",
                                             {{1, "old/g", TCopyFailure::NotWritable}},
                                             {"f", "new/h", "old/g"}},
                             TFolderSyncCase{"EveryFolder",
                                             "",
                                             {{0, "f", TCopyFailure::NotWritable},
                                              {1, "old/g", TCopyFailure::NotWritable},
                                              {2, "new/h", TCopyFailure::NotWritable}},
                                             {"f", "old/g"}}),
                         [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace kestrune
