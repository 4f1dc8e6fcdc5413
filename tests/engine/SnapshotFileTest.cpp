/*
 * Tests for writing snapshots as mtree-style text and loading them back. WriteSnapshotFile and
 * SaveSnapshotFile produce the text, LoadSnapshotFile and LoadSnapshotStream read it, and
 * ParseFileTime and FormatFileTime spell times. Most tests build a TSnapshot by scanning a
 * temporary tree or by appending entries, write it with the Save helper, load it again, and
 * compare names, stamps or details entry by entry. FailThreadStartsForTests,
 * FailThreadStartsAfterForTests, LoadSnapshotInPartsForTests and ExportHooks are process-wide
 * switches, so each test sets them only around the calls they should affect and then resets them.
 * A load that faults is expected to leave its target as it found it and to report the line of the
 * first fault in the whole file.
 */
#include "SnapshotFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Background.h"
#include "Compare.h"
#include "ExportHooks.h"
#include "ScanFolder.h"
#include "SnapshotNames.h"
#include "TempTree.h"

namespace kestrune {
namespace {

using test::At;
using test::Lines;
using test::Names;
using test::UtcTime;

// A tick that always answers true, so no write or load given it is ever stopped.
const TProgressTick kNoTick = [](TTickReason) { return true; };

// The stamps in entry order, so two snapshots compare equal only with the same count and the same
// stamp at each index.
std::vector<TStamp> Stamps(const TSnapshot& snapshot) {
    std::vector<TStamp> out;
    for (std::size_t i = 0; i < snapshot.Count(); ++i) out.push_back(snapshot.StampOf(i));
    return out;
}

// Writes `snapshot` with what its walk read of each entry to `path`; the text written.
std::string Save(const TSnapshot& snapshot, const std::string& path) {
    // O_TRUNC matters when a path is saved a second time: without it, a shorter text would keep
    // the tail of the longer one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    const TSnapshotWriteOutcome outcome = WriteSnapshotFile(fd, snapshot, kNoTick);
    ::close(fd);
    EXPECT_EQ(outcome.error, 0);
    // outcome.written counts only the entries that are not folders, so the expected value skips
    // folders the same way.
    std::size_t files = 0;
    for (std::size_t i = 0; i < snapshot.Count(); ++i) files += snapshot.IsFolder(i) ? 0u : 1u;
    EXPECT_EQ(outcome.written, files);
    // A file that cannot be read comes back as empty text, so the callers' find checks fail
    // instead of dereferencing an empty optional.
    return test::ReadWholeFile(path).value_or("");
}

// An ASSERT that fails in this void helper ends only the helper, not the test that called it.
void WriteText(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// A large snapshot is formatted in pieces on several threads: the file must be byte for byte the
// one a single thread writes, pieces that begin inside a folder or after a folder entry included,
// and loaded back it holds every entry; a tick that answers
// false part-way stops the writing.
TEST(SnapshotFileTest, ALargeSnapshotWrittenOnSeveralThreadsIsTheOneWrittenOnOne) {
    // This builds 70000 files. The folder name changes its "d" part every 997 entries and its "e"
    // part every 131 entries, but a folder entry is appended only when i is a multiple of 131. For
    // example, i=917 appends "d0/e7", while i=997 puts "d1/e7/файл 997" under a path that has no
    // folder entry of its own.
    TSnapshot snapshot = TSnapshot::WithDetails();
    snapshot.SetTree("/opt/большое дерево");
    const std::timespec t = At(UtcTime(2023, 7, 1, 10, 20, 31), 5);
    for (int i = 0; i < 70000; ++i) {
        const std::string folder = "d" + std::to_string(i / 997) + "/e" + std::to_string(i / 131);
        if (i % 131 == 0) snapshot.Append(folder, TEntryDetail{{}, 0, S_IFDIR | 0755});
        const std::string name = folder + "/файл " + std::to_string(i);
        // i=0 and every multiple of 101 give a link. Multiples of 1009 that are not also multiples
        // of 101 give a fifo. All other entries are regular files.
        const std::uint32_t type = i % 101 == 0 ? S_IFLNK : i % 1009 == 0 ? S_IFIFO : S_IFREG;
        snapshot.Append(name, TEntryDetail{t, static_cast<std::uint64_t>(i), type | 0644});
        if (type == S_IFLNK)
            snapshot.SetLinkTarget(snapshot.Count() - 1, "../цель " + std::to_string(i));
    }
    const test::TTempTree dir;
    const std::string parallel = Save(snapshot, dir.Root() + "/parallel.mtree");
    // With thread starts made to fail, the writer has to format the whole file on the calling
    // thread, which gives the single-thread reference text.
    FailThreadStartsForTests(true);
    const std::string single = Save(snapshot, dir.Root() + "/single.mtree");
    FailThreadStartsForTests(false);
    // Comparing sizes first gives a short message when the lengths differ, and EXPECT_TRUE on ==
    // keeps gtest from printing two multi-megabyte strings.
    ASSERT_EQ(parallel.size(), single.size());
    EXPECT_TRUE(parallel == single) << "the files differ";

    TSnapshot loaded;
    const TSnapshotLoadOutcome load =
        LoadSnapshotFile(dir.Root() + "/parallel.mtree", loaded, kNoTick);
    EXPECT_FALSE(load.fault);
    std::size_t files = 0;
    for (std::size_t i = 0; i < loaded.Count(); ++i) files += loaded.IsFolder(i) ? 0u : 1u;
    EXPECT_EQ(files, 70000u);

    // The file is opened without O_TRUNC because only the outcome of this write is checked, not
    // its text.
    int steps = 0;
    const int fd =
        ::open((dir.Root() + "/stopped.mtree").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Only Step ticks are counted, and other reasons always answer true. Steps 1 to 19 answer true
    // and step 20 answers false, so steps==20 shows the writer stopped at the first false and
    // asked for no further Step tick.
    const TSnapshotWriteOutcome stopped = WriteSnapshotFile(fd, snapshot, [&](TTickReason reason) {
        return reason != TTickReason::Step || ++steps < 20;
    });
    ::close(fd);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(steps, 20);
}

// The names cover tab, newline, CR, backslash, a leading '#', glob characters, '=', Cyrillic and
// bytes that are not UTF-8, plus times before 1970 and after 2038.
TEST(SnapshotFileTest, HostileNamesLoadBackInWalkOrderAndCompareUnchanged) {
    const std::timespec t = At(UtcTime(2023, 7, 1, 10, 20, 31), 123456789);
    test::TTempTree tree({{"plain.txt", t},
                          {"a b/tab\there", t},
                          {"line\nbreak", t},
                          {"back\\slash", t},
                          {"#hash", t},
                          {"glob*?[x]", t},
                          {"Данные/Карта.dat", t},
                          {"bad\xff\xfe"
                           "bytes",
                           t},
                          {"cr\r", t},
                          {"=eq=", t},
                          {"deep/er/still/file", At(UtcTime(1960, 1, 1), 5)},
                          {"deep/er/x", At(UtcTime(2200, 1, 1), 999999999)}});
    tree.AddLink("link", "../elsewhere", t);
    tree.AddFifo("deep/fifo", t);
    TSnapshot scanned = TSnapshot::WithDetails();
    ScanFolder(tree.Root(), "*.*", scanned, kNoTick);
    // The 14 made entries are 12 files, the link and the fifo. The 5 folders are "a b", "Данные",
    // "deep", "deep/er" and "deep/er/still".
    ASSERT_EQ(scanned.Count(), 14u + 5u);  // with the folders "a b", "Данные", "deep"...

    const test::TTempTree files;
    const std::string path = files.Path("snap.mtree");
    const std::string text = Save(scanned, path);
    // Every name is one token of printable ASCII.
    for (const char c : text) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
    // '*', '?' and '[' are written as three-digit octal escapes, while ']' stays as it is.
    EXPECT_NE(text.find("./glob\\052\\077\\133x] type=file"), std::string::npos) << text;
    EXPECT_NE(text.find("./link type=link"), std::string::npos) << text;
    EXPECT_NE(text.find("./deep/fifo type=fifo"), std::string::npos) << text;
    // 1960-01-01 UTC is -315619200 seconds, and its 5 nanoseconds are spelled ".5" because the
    // fraction is a plain nanosecond count, as FileTimeTest shows. The size is 0 because the test
    // file was made with no content.
    EXPECT_NE(text.find(" time=-315619200.5 size=0\n"), std::string::npos) << text;

    TSnapshot loaded;
    const TSnapshotLoadOutcome outcome = LoadSnapshotFile(path, loaded, kNoTick);
    ASSERT_FALSE(outcome.fault) << static_cast<int>(*outcome.fault) << " line " << outcome.line;
    // own tells a file written by this program from a foreign mtree file, which ForeignFileTest
    // expects to see as false.
    EXPECT_TRUE(outcome.own);
    EXPECT_EQ(Names(loaded), Names(scanned));
    EXPECT_EQ(Stamps(loaded), Stamps(scanned));
    std::vector<std::string> listed;
    // Compare fills `listed` with the differences it finds, so an empty list means the loaded
    // snapshot matches the scan.
    Compare(loaded, scanned, listed, kNoTick);
    EXPECT_TRUE(listed.empty()) << Lines(listed);
}

// Everything a saved snapshot holds comes back when it is loaded, and a loaded snapshot saves
// back to the very same file.
TEST(SnapshotFileTest, LoadedSnapshotCarriesItsDetailsAndSavesBackTheSameFile) {
    // Regular files get a 32-byte digest of 0xAB bytes. The test expects it written as
    // sha256digest= followed by 64 hex digits, and only after the size.
    const std::timespec t = At(UtcTime(2023, 7, 1, 10, 20, 31), 123456789);
    test::TTempTree tree({{"a/file", t, "bytes"}, {"top", t, ""}});
    tree.AddFolder("a/empty");
    tree.AddFolder("empty top");
    tree.AddLink("a/link", "../top two", t);
    TSnapshot scanned = TSnapshot::WithDetails();
    ScanFolder(tree.Root(), "*.*", scanned, kNoTick);
    scanned.SetTree("/opt/my app");
    TDigest digest;
    // Only regular files get the digest. Links and folders must come back without one, which the
    // loop below checks by presence.
    digest.fill(0xAB);
    for (std::size_t i = 0; i < scanned.Count(); ++i) {
        if (S_ISREG(scanned.DetailOf(i).mode)) scanned.SetDigest(i, digest);
    }

    const test::TTempTree files;
    const std::string text = Save(scanned, files.Path("first"));
    // The tree is written in a comment line near the top, with its space escaped as \040 like any
    // name.
    EXPECT_NE(text.find("#\t   tree: /opt/my\\040app\n"), std::string::npos) << text;
    EXPECT_NE(text.find("./a/empty type=dir\n"), std::string::npos) << text;
    EXPECT_NE(text.find("./empty\\040top type=dir\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" link=../top\\040two\n"), std::string::npos) << text;
    std::string hex;
    // Thirty-two "ab" pairs, one for each byte of the digest.
    for (int i = 0; i < 32; ++i) hex += "ab";
    EXPECT_NE(text.find(" size=5 sha256digest=" + hex + "\n"), std::string::npos) << text;

    TSnapshot loaded;
    ASSERT_FALSE(LoadSnapshotFile(files.Path("first"), loaded, kNoTick).fault);
    EXPECT_EQ(loaded.Tree(), "/opt/my app");
    ASSERT_EQ(Names(loaded), Names(scanned));
    for (std::size_t i = 0; i < loaded.Count(); ++i) {
        SCOPED_TRACE(std::string(loaded.Name(i)));
        EXPECT_EQ(loaded.IsFolder(i), scanned.IsFolder(i));
        EXPECT_EQ(loaded.DetailOf(i).mode & S_IFMT, scanned.DetailOf(i).mode & S_IFMT);
        // Folder entries carry no time here, so only their type is compared.
        if (scanned.IsFolder(i)) continue;
        EXPECT_EQ(loaded.DetailOf(i).lastWrite.tv_sec, t.tv_sec);
        EXPECT_EQ(loaded.DetailOf(i).lastWrite.tv_nsec, t.tv_nsec);
        EXPECT_EQ(loaded.DigestOf(i) != nullptr, scanned.DigestOf(i) != nullptr);
    }
    // Saving the loaded snapshot must give the first file byte for byte: loading and saving again
    // is a fixed point.
    EXPECT_EQ(Save(loaded, files.Path("second")), text);
    // ReadSnapshotTree reads only the tree name from the file's head. It returns a TResult holding
    // an optional, so both must hold a value here.
    const TResult<std::optional<std::string>> named = ReadSnapshotTree(files.Path("second"));
    ASSERT_TRUE(named);
    EXPECT_EQ(*named, "/opt/my app");
}

TEST(SnapshotFileTest, FoldersComeBeforeTheirEntriesOnce) {
    const std::timespec t = At(UtcTime(2023, 7, 1), 0);
    test::TTempTree tree({{"a/b/c/f1", t}, {"a/b/f2", t}, {"a/g", t}, {"top", t}});
    TSnapshot scanned = TSnapshot::WithDetails();
    ScanFolder(tree.Root(), "*.*", scanned, kNoTick);
    const test::TTempTree files;
    const std::string text = Save(scanned, files.Path("s"));
    std::vector<std::string> folders;
    std::size_t at = 0;
    // Each match is the end of a folder line. The text before " type=dir" on that line is the
    // folder's name token.
    while ((at = text.find(" type=dir\n", at)) != std::string::npos) {
        // For a match on the first line, rfind returns npos, and npos + 1 wraps to 0, the start of
        // the text.
        const std::size_t start = text.rfind('\n', at) + 1;
        folders.push_back(text.substr(start, at - start));
        // Moving one past the match makes the next find look beyond it instead of finding it
        // again.
        ++at;
    }
    // Sorted equality shows each folder, the root "." included, has exactly one line: a repeated
    // folder line would show up twice.
    EXPECT_EQ(test::Sorted(folders), (std::vector<std::string>{".", "./a", "./a/b", "./a/b/c"}));
    for (const std::string& folder : folders) {
        // Each folder line precedes every entry below it.
        const std::size_t line = text.find("\n" + folder + " type=dir\n");
        // This finds the first line naming something below the folder. For "." that would be any
        // "./" line, so the root is left out of the check.
        const std::size_t entry = text.find("\n" + folder + "/");
        if (folder != "." && entry != std::string::npos) {
            EXPECT_LT(line, entry) << folder;
        }
    }
}

// One spelling of a file time, with the seconds and nanoseconds it parses to.
struct TTimeCase {
    const char* text;
    std::time_t seconds;
    long nanoseconds;
    bool written;  // the writer spells this time exactly so
};

// Lets gtest print the spelling when a case fails.
std::ostream& operator<<(std::ostream& out, const TTimeCase& c) {
    return out << c.text;
}

class FileTimeTest : public ::testing::TestWithParam<TTimeCase> {};

TEST_P(FileTimeTest, ReadsAndWritesNanosecondsAsAPlainInteger) {
    const TTimeCase& c = GetParam();
    // The cases show the part after "." is a nanosecond count, not a decimal fraction: ".5" is 5
    // ns and ".500000000" is 500000000 ns. A negative time keeps its nanoseconds as given, so
    // "-2.500000000" is tv_sec -2 with tv_nsec 500000000.
    const std::optional<std::timespec> parsed = ParseFileTime(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->tv_sec, c.seconds);
    EXPECT_EQ(parsed->tv_nsec, c.nanoseconds);
    // Spellings the parser accepts but the writer never produces are left out here: leading zeros,
    // nanoseconds padded with zeros, and no fraction at all, as in "7".
    if (c.written) {
        EXPECT_EQ(FormatFileTime(At(c.seconds, c.nanoseconds)), c.text);
    }
}

// The cases run from zero through negative times to the full range of a 64-bit second count.
INSTANTIATE_TEST_SUITE_P(
    Spellings, FileTimeTest,
    ::testing::Values(TTimeCase{"1600000000.5", 1600000000, 5, true},
                      TTimeCase{"1600000000.500000000", 1600000000, 500000000, true},
                      TTimeCase{"1600000000.000000005", 1600000000, 5, false},
                      TTimeCase{"0.0", 0, 0, true}, TTimeCase{"7", 7, 0, false},
                      TTimeCase{"-2.500000000", -2, 500000000, true},
                      TTimeCase{"-1.999999999", -1, 999999999, true},
                      TTimeCase{"999999999999999999.999999999", 999999999999999999, 999999999,
                                true},
                      TTimeCase{"-1000000000000000000.0", -1000000000000000000, 0, true},
                      TTimeCase{"00000000000000000000007.000000000000000005", 7, 5, false},
                      TTimeCase{"-9223372036854775808.0", INT64_MIN, 0, true},
                      TTimeCase{"9223372036854775807.999999999", INT64_MAX, 999999999, true}),
    // The spelling, with "." and "-" spelled out: test names take letters, digits and "_" only.
    [](const auto& row) {
        // For example, "-2.500000000" becomes "minus_2_point_500000000".
        std::string name;
        for (const char c : std::string(row.param.text)) {
            name += c == '.'   ? std::string("_point_")
                    : c == '-' ? std::string("minus_")
                               : std::string(1, c);
        }
        return name;
    });

TEST(FileTimeTest, RefusesWhatIsNotSecondsAndNanoseconds) {
    // The parser refuses a missing side of the ".", trailing text, a sign other than a single
    // leading "-", an exponent, a blank, and a seconds value one past INT64_MAX. "1.1000000000" is
    // refused for its value: 1000000000 is one past the largest nanosecond count, while a longer
    // fraction of smaller value, such as the 18 digits of 5 accepted above, loads.
    for (const char* bad : {"", "x", "1.", ".5", "1.5x", "1.1000000000", "--1", "-", "+1", "1e5",
                            "1.-5", "1 .5", "9223372036854775808.0"}) {
        EXPECT_FALSE(ParseFileTime(bad)) << '"' << bad << '"';
    }
}

TEST(SnapshotFileTest, OwnFileCutAtAnyByteOrMissingAnEntryLineIsRefused) {
    const std::timespec t = At(UtcTime(2023, 7, 1), 0);
    test::TTempTree tree({{"one", t}, {"sub/two", t}, {"sub/three", t}});
    TSnapshot scanned = TSnapshot::WithDetails();
    ScanFolder(tree.Root(), "*.*", scanned, kNoTick);
    const test::TTempTree files;
    const std::string whole = Save(scanned, files.Path("whole"));
    const std::string cut = files.Path("cut");
    // Every prefix of the file, from the empty one up to one byte short, must be refused.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        WriteText(cut, std::string_view(whole).substr(0, size));
        TSnapshot loaded;
        // The target already holds "kept", and a refused load must leave it holding exactly that.
        loaded.Append("kept", 1);
        EXPECT_TRUE(LoadSnapshotFile(cut, loaded, kNoTick).fault) << "cut at " << size;
        EXPECT_EQ(Names(loaded), std::vector<std::string>{"kept"}) << "cut at " << size;
    }
    // Without the line of one entry the count at the end no longer holds; without a folder line
    // it still does.
    const std::size_t entry = whole.find("./sub/");
    const std::size_t afterEntry = whole.find('\n', entry) + 1;
    WriteText(cut, whole.substr(0, entry) + whole.substr(afterEntry));
    TSnapshot loaded;
    EXPECT_EQ(LoadSnapshotFile(cut, loaded, kNoTick).fault, TSnapshotFault::CountMismatch);
    const std::size_t folder = whole.find("./sub type=dir\n");
    // 15 is the length of "./sub type=dir\n", so this removes exactly the folder line.
    WriteText(cut, whole.substr(0, folder) + whole.substr(folder + 15));
    EXPECT_FALSE(LoadSnapshotFile(cut, loaded, kNoTick).fault);
    // The files in the order the walk met them, which is the file system's (tmpfs lists a folder
    // newest first).
    std::vector<std::string> walked;
    for (std::size_t i = 0; i < scanned.Count(); ++i)
        if (!scanned.IsFolder(i)) walked.emplace_back(scanned.Name(i));
    // The loaded names are the scanned file names in walk order. The folder whose line was dropped
    // is not restored as an entry.
    EXPECT_EQ(Names(loaded), walked);
}

// A snapshot large enough to be loaded in parts: folders of 100 files, some names
// Cyrillic, some entries links, some with digests.
TSnapshot LargeSnapshot() {
    // 900 folders "папка N" with 100 files each, every folder entry appended before its first
    // file. Each file's nanoseconds and size equal its index, every 97th entry is a link, and
    // every 89th gets a digest whose first byte is the index cut to 8 bits.
    TSnapshot snapshot = TSnapshot::WithDetails();
    snapshot.SetTree("/srv/большое дерево");
    TDigest digest{};
    for (std::size_t i = 0; i < 90000; ++i) {
        const std::string folder = "папка " + std::to_string(i / 100);
        if (i % 100 == 0) {
            TEntryDetail detail;
            detail.mode = S_IFDIR | 0755;
            snapshot.Append(folder, detail);
        }
        TEntryDetail detail;
        detail.lastWrite = At(UtcTime(2023, 7, 1), static_cast<long>(i));
        detail.size = i;
        detail.mode = (i % 97 == 0 ? S_IFLNK : S_IFREG) | 0644;
        snapshot.Append(folder + "/file_" + std::to_string(i) + ".dat", detail);
        if (i % 97 == 0)
            snapshot.SetLinkTarget(snapshot.Count() - 1, "../цель " + std::to_string(i));
        if (i % 89 == 0) {
            digest[0] = static_cast<std::uint8_t>(i);
            snapshot.SetDigest(snapshot.Count() - 1, digest);
        }
    }
    return snapshot;
}

// The 1-based number of the line that holds `at`.
std::size_t LineOf(std::string_view text, std::size_t at) {
    return static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n')) + 1;
}

// Standard input is read once, from where it stands, as a pipe allows: a large file through a
// pipe, or on a descriptor that has already read past something else, loads as the file does.
TEST(SnapshotFileTest, AStreamIsReadOnceFromWhereItStands) {
    const TSnapshot saved = LargeSnapshot();
    const test::TTempTree files;
    const std::string whole = Save(saved, files.Path("whole"));
    // More than 8 MiB (8 << 20 bytes), the size these tests rely on for the loader to read in
    // parts.
    ASSERT_GT(whole.size(), std::size_t{8} << 20);

    int pipe[2];
    // A pipe holds only a small buffer, so a writer thread has to feed it while the load reads.
    // Writing 8 MiB first on this thread would block.
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    TSnapshot piped;
    std::thread writer([&] {
        // write may take fewer bytes than asked, so the loop carries on from `done`. Closing the
        // write end gives the loader its end of file.
        for (std::size_t done = 0; done < whole.size();) {
            const ssize_t n = ::write(pipe[1], whole.data() + done, whole.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(pipe[1]);
    });
    const TSnapshotLoadOutcome fromPipe = LoadSnapshotStream(pipe[0], piped, kNoTick);
    writer.join();
    ::close(pipe[0]);
    ASSERT_FALSE(fromPipe.fault) << static_cast<int>(*fromPipe.fault) << " line " << fromPipe.line;
    EXPECT_EQ(Names(piped), Names(saved));
    EXPECT_EQ(Stamps(piped), Stamps(saved));

    // The stream is positioned past a first line that is not part of the snapshot. The load must
    // start at the current offset, not seek to the start, or that line would be read as the file's
    // first.
    const std::string before = "read by someone else first\n";
    WriteText(files.Path("after"), before + whole);
    const int fd = ::open(files.Path("after").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(before.size()), SEEK_SET),
              static_cast<off_t>(before.size()));
    TSnapshot fromFile;
    const TSnapshotLoadOutcome rest = LoadSnapshotStream(fd, fromFile, kNoTick);
    ::close(fd);
    ASSERT_FALSE(rest.fault) << static_cast<int>(*rest.fault) << " line " << rest.line;
    EXPECT_EQ(Names(fromFile), Names(saved));
}

TEST(SnapshotFileTest, LargeFileLoadsAsItWasSavedAndItsFaultsKeepTheirLines) {
    const TSnapshot saved = LargeSnapshot();
    const test::TTempTree files;
    const std::string whole = Save(saved, files.Path("whole"));
    ASSERT_GT(whole.size(), std::size_t{8} << 20);  // loaded in parts

    TSnapshot loaded;
    const TSnapshotLoadOutcome outcome = LoadSnapshotFile(files.Path("whole"), loaded, kNoTick);
    ASSERT_FALSE(outcome.fault) << static_cast<int>(*outcome.fault) << " line " << outcome.line;
    EXPECT_TRUE(outcome.own);
    ASSERT_EQ(Names(loaded), Names(saved));
    EXPECT_EQ(loaded.Tree(), saved.Tree());
    // The first mismatch ends the test, because the ASSERTs keep a bad load from flooding the
    // output with 90000 failures.
    for (std::size_t i = 0; i < saved.Count(); ++i) {
        ASSERT_EQ(loaded.DetailOf(i).mode & S_IFMT, saved.DetailOf(i).mode & S_IFMT) << i;
        if (saved.IsFolder(i)) continue;
        ASSERT_EQ(loaded.DetailOf(i).lastWrite.tv_nsec, saved.DetailOf(i).lastWrite.tv_nsec) << i;
        // Size is compared only for regular files, so a link's size is not checked.
        if (S_ISREG(saved.DetailOf(i).mode)) {
            ASSERT_EQ(loaded.DetailOf(i).size, saved.DetailOf(i).size) << i;
        }
        ASSERT_EQ(loaded.LinkTargetOf(i) != nullptr, saved.LinkTargetOf(i) != nullptr) << i;
        if (saved.LinkTargetOf(i)) {
            ASSERT_EQ(*loaded.LinkTargetOf(i), *saved.LinkTargetOf(i));
        }
        ASSERT_EQ(loaded.DigestOf(i) != nullptr, saved.DigestOf(i) != nullptr) << i;
        if (saved.DigestOf(i)) {
            ASSERT_EQ(*loaded.DigestOf(i), *saved.DigestOf(i)) << i;
        }
    }
    EXPECT_EQ(Stamps(loaded), Stamps(saved));

    // Where no second thread can be started, the caller reads the whole file in one part.
    FailThreadStartsForTests(true);
    TSnapshot alone;
    const TSnapshotLoadOutcome inOnePart = LoadSnapshotFile(files.Path("whole"), alone, kNoTick);
    FailThreadStartsForTests(false);
    ASSERT_FALSE(inOnePart.fault) << static_cast<int>(*inOnePart.fault);
    EXPECT_EQ(Names(alone), Names(saved));

    // Faults at either side of the middle, where the second part begins, keep the numbers of
    // their lines in the whole file, and the first one in the file is the one reported.
    const std::size_t early = whole.find("file_1000.dat"), late = whole.find("file_80000.dat");
    // Each faulty text is checked through this helper. When a fault is reported, the target must
    // still hold only "kept".
    const std::string cut = files.Path("cut");
    const auto load = [&](const std::string& text) {
        WriteText(cut, text);
        TSnapshot target;
        target.Append("kept", 1);
        const TSnapshotLoadOutcome result = LoadSnapshotFile(cut, target, kNoTick);
        if (result.fault) {
            EXPECT_EQ(Names(target), std::vector<std::string>{"kept"});
        }
        return result;
    };
    std::string text = whole;
    // Replacing "file" with "fi\9e" puts a backslash before 9, an escape the loader refuses, in
    // the line of file_80000 in the second half of the file.
    text.replace(late, 4, "fi\\9e");
    TSnapshotLoadOutcome faulty = load(text);
    EXPECT_EQ(faulty.fault, TSnapshotFault::BadEscape);
    EXPECT_EQ(faulty.line, LineOf(whole, late));
    // With a second bad escape at file_1000 in the first half, the reported line moves to that
    // earlier one, although the later part also faults.
    text.replace(early, 4, "fi\\9e");
    faulty = load(text);
    EXPECT_EQ(faulty.fault, TSnapshotFault::BadEscape);
    EXPECT_EQ(faulty.line, LineOf(whole, early));

    // A dropped line in the second part, or the end cut off.
    const std::size_t lateLineEnd = whole.find('\n', late) + 1;
    // lateLine is the start of the line holding file_80000, and lateLineEnd is just past its end.
    const std::size_t lateLine = whole.rfind('\n', late) + 1;
    faulty = load(whole.substr(0, lateLine) + whole.substr(lateLineEnd));
    EXPECT_EQ(faulty.fault, TSnapshotFault::CountMismatch);
    // LineOf on the last byte, the final '\n', gives the number of the file's last line. With one
    // line dropped, the cut file's last line, where the count mismatch is found, is one less.
    EXPECT_EQ(faulty.line, LineOf(whole, whole.size() - 1) - 1);
    // Cutting the text where its final "#kestrune-entries" line begins gives Truncated. Dropping
    // only the last '\n' gives NoLineEnd.
    faulty = load(whole.substr(0, whole.rfind("#kestrune-entries")));
    EXPECT_EQ(faulty.fault, TSnapshotFault::Truncated);
    faulty = load(whole.substr(0, whole.size() - 1));
    EXPECT_EQ(faulty.fault, TSnapshotFault::NoLineEnd);

    // A line in the second part whose meaning hangs on the lines before it (the classic form's
    // current folder, a /set line) is read as in a file loaded in one part.
    const std::string count = std::to_string(90000 + 1);
    // Everything up to the last blank of the file is kept, and the count after it is replaced by
    // 90001. The two inserted lines are a /set that makes later lines default to type=file, and an
    // "extra" entry that takes that type.
    text = whole.substr(0, lateLine) + "/set type=file\nextra time=5.0\n" +
           whole.substr(lateLine, whole.rfind(' ') + 1 - lateLine) + count + "\n";
    WriteText(cut, text);
    TSnapshot withExtra;
    const TSnapshotLoadOutcome read = LoadSnapshotFile(cut, withExtra, kNoTick);
    ASSERT_FALSE(read.fault) << static_cast<int>(*read.fault) << " line " << read.line;
    std::vector<std::string> names = Names(saved);
    const auto at = std::find_if(names.begin(), names.end(), [](const std::string& name) {
        return name.ends_with("/file_80000.dat");
    });
    // "extra" is expected just before file_80000, where its line was inserted.
    names.insert(at, "extra");
    EXPECT_EQ(Names(withExtra), names);
}

// Each entry of `snapshot` as one line: its name, type, time, size, link and digest, for a
// comparison that shows which entry differs.
std::vector<std::string> Entries(const TSnapshot& snapshot) {
    // Only the first digest byte is shown, since the snapshots built here differ only in that
    // byte.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < snapshot.Count(); ++i) {
        const TEntryDetail& detail = snapshot.DetailOf(i);
        std::string line = std::string(snapshot.Name(i)) + " " +
                           std::to_string(detail.mode & S_IFMT) + " " +
                           std::to_string(detail.lastWrite.tv_sec) + "." +
                           std::to_string(detail.lastWrite.tv_nsec);
        if (S_ISREG(detail.mode)) line += " " + std::to_string(detail.size);
        if (const std::string* target = snapshot.LinkTargetOf(i)) line += " -> " + *target;
        if (const TDigest* digest = snapshot.DigestOf(i))
            line += " #" + std::to_string((*digest)[0]);
        out.push_back(std::move(line));
    }
    return out;
}

// Cuts every file loaded into as many parts as a test says while it lives.
struct TLoadInParts {
    // Asks every load in this process to be cut into `parts` parts until the destructor runs.
    explicit TLoadInParts(unsigned parts) { LoadSnapshotInPartsForTests(parts); }
    // The destructor also clears thread-start failures, so a FailThreadStartsAfterForTests set
    // during one case does not carry into the next case or test.
    ~TLoadInParts() {
        LoadSnapshotInPartsForTests(0);
        FailThreadStartsForTests(false);
    }
    TLoadInParts(const TLoadInParts&) = delete;
    TLoadInParts& operator=(const TLoadInParts&) = delete;
};

// A file of this program's own loads the same in any number of parts: cuts fall inside escaped
// names, on folder lines, beside links and digests; a fault in a later part keeps its line in the
// whole file, the first fault of the file is the one reported, and a /set line in a middle part
// has the lines after it read in order. So it does where fewer workers start than parts asked for,
// and when the tick stops the load part-way.
TEST(SnapshotFileTest, AFileCutIntoAnyNumberOfPartsLoadsAsInOne) {
    TSnapshot saved = TSnapshot::WithDetails();
    saved.SetTree("/srv/дерево");
    TDigest digest{};
    for (int i = 0; i < 3000; ++i) {
        // The folder and file names hold a backslash, a newline, a tab, blanks, '#' and Cyrillic,
        // so that part cuts can fall inside escaped text.
        const std::string folder = "папка\\ с\nконцом " + std::to_string(i / 7);
        if (i % 7 == 0) saved.Append(folder, TEntryDetail{{}, 0, S_IFDIR | 0755});
        const std::uint32_t type = i % 11 == 0 ? S_IFLNK : S_IFREG;
        saved.Append(
            folder + "/ф а\tй\\л#" + std::to_string(i),
            TEntryDetail{At(UtcTime(2023, 7, 1), i), static_cast<std::uint64_t>(i), type | 0644});
        if (type == S_IFLNK)
            saved.SetLinkTarget(saved.Count() - 1, "../ц е\\ль " + std::to_string(i));
        if (i % 13 == 0) {
            digest[0] = static_cast<std::uint8_t>(i);
            saved.SetDigest(saved.Count() - 1, digest);
        }
    }
    const test::TTempTree files;
    const std::string whole = Save(saved, files.Path("whole"));
    // '#' is escaped as \043. With the blank after it, "\043300 " matches only file #300, not
    // #3000 and up, which do not exist. Likewise "\0432800 " matches only #2800.
    const std::size_t early = whole.find("\\043300 "), late = whole.find("\\0432800 ");
    ASSERT_NE(late, std::string::npos);
    const std::size_t lateLine = whole.rfind('\n', late) + 1;
    std::string lateFault = whole, bothFaults = whole;
    // Replacing the backslash of \043 with "\9" makes an escape the loader refuses.
    lateFault.replace(late, 1, "\\9");
    bothFaults.replace(late, 1, "\\9");
    bothFaults.replace(early, 1, "\\9");
    // Like the /set text in the large test, but the count written at the end is 3001 to take the
    // extra entry.
    const std::string withSet = whole.substr(0, lateLine) + "/set type=file\nextra time=5.0\n" +
                                whole.substr(lateLine, whole.rfind(' ') + 1 - lateLine) +
                                std::to_string(3000 + 1) + "\n";
    std::vector<std::string> withExtra = Names(saved);
    withExtra.insert(std::find_if(withExtra.begin(), withExtra.end(),
                                  [](const std::string& name) { return name.ends_with("#2800"); }),
                     "extra");

    const std::string path = files.Path("cut");
    const auto load = [&](const std::string& text, TSnapshot& target,
                          const TProgressTick& tick = kNoTick) {
        WriteText(path, text);
        return LoadSnapshotFile(path, target, tick);
    };
    struct TCase {
        unsigned parts;
        int threadStarts;  // before they fail; -1 for all
    };
    // Parts from 1 to 61 with every worker thread starting. The last case asks for 8 parts but
    // lets only 2 thread starts succeed.
    for (const TCase c : {TCase{1, -1}, TCase{2, -1}, TCase{3, -1}, TCase{7, -1}, TCase{16, -1},
                          TCase{61, -1}, TCase{8, 2}}) {
        SCOPED_TRACE("parts " + std::to_string(c.parts) + ", threads " +
                     std::to_string(c.threadStarts));
        const TLoadInParts inParts(c.parts);
        if (c.threadStarts >= 0) FailThreadStartsAfterForTests(c.threadStarts);

        TSnapshot loaded;
        const TSnapshotLoadOutcome outcome = load(whole, loaded);
        ASSERT_FALSE(outcome.fault) << static_cast<int>(*outcome.fault) << " line " << outcome.line;
        EXPECT_EQ(Entries(loaded), Entries(saved));
        EXPECT_EQ(loaded.Tree(), saved.Tree());

        TSnapshot kept;
        kept.Append("kept", 1);
        TSnapshotLoadOutcome faulty = load(lateFault, kept);
        EXPECT_EQ(faulty.fault, TSnapshotFault::BadEscape);
        EXPECT_EQ(faulty.line, LineOf(whole, late));
        faulty = load(bothFaults, kept);
        EXPECT_EQ(faulty.fault, TSnapshotFault::BadEscape);
        EXPECT_EQ(faulty.line, LineOf(whole, early));
        // Dropping the line of #2800 gives a count mismatch, reported at the last line of the cut
        // text.
        faulty = load(whole.substr(0, lateLine) + whole.substr(whole.find('\n', late) + 1), kept);
        EXPECT_EQ(faulty.fault, TSnapshotFault::CountMismatch);
        EXPECT_EQ(faulty.line, LineOf(whole, whole.size() - 1) - 1);
        int steps = 0;
        // The second Step tick answers false. The load reports Stopped and leaves `kept` as it
        // was.
        faulty = load(whole, kept, [&](TTickReason reason) {
            return reason != TTickReason::Step || ++steps < 2;
        });
        EXPECT_EQ(faulty.fault, TSnapshotFault::Stopped);
        EXPECT_EQ(Names(kept), std::vector<std::string>{"kept"});

        TSnapshot set;
        const TSnapshotLoadOutcome read = load(withSet, set);
        ASSERT_FALSE(read.fault) << static_cast<int>(*read.fault) << " line " << read.line;
        EXPECT_EQ(Names(set), withExtra);
        // The line is taken from withSet's own text because withSet has two extra lines, so its
        // line numbers differ from `whole`.
        std::string setThenFault = withSet;
        const std::size_t after = setThenFault.find("\\0432900 ");
        setThenFault.replace(after, 1, "\\9");
        faulty = load(setThenFault, kept);
        EXPECT_EQ(faulty.fault, TSnapshotFault::BadEscape);
        EXPECT_EQ(faulty.line, LineOf(withSet, after));
    }
}

// A load told which entries to keep holds those alone, in the file's order, whether it reads the
// file in one part or several; it still reads and checks every line (a fault in a line it does
// not keep is reported at its line), and says the file held digests though no kept entry has one.
TEST(SnapshotFileTest, ALoadThatKeepsSomeEntriesHoldsThoseAloneAndChecksEveryLine) {
    TSnapshot saved = TSnapshot::WithDetails();
    TDigest digest{};
    for (int i = 0; i < 3000; ++i) {
        const std::string folder = "папка " + std::to_string(i / 10);
        if (i % 10 == 0) saved.Append(folder, TEntryDetail{{}, 0, S_IFDIR | 0755});
        const std::uint32_t type = i % 11 == 0 ? S_IFLNK : S_IFREG;
        saved.Append(
            folder + "/ф\\айл " + std::to_string(i),
            TEntryDetail{At(UtcTime(2023, 7, 1), i), static_cast<std::uint64_t>(i), type | 0644});
        if (type == S_IFLNK) saved.SetLinkTarget(saved.Count() - 1, "../цель");
        if (i % 13 == 0) {
            digest[0] = static_cast<std::uint8_t>(i);
            saved.SetDigest(saved.Count() - 1, digest);
        }
    }
    const test::TTempTree files;
    const std::string path = files.Path("whole");
    const std::string whole = Save(saved, path);
    // Keeps names ending in "1" and the one folder "папка 7", so some kept files also have
    // digests, such as #91, which is a multiple of 13.
    const TKeepEntry keep = [](std::string_view name) {
        return name.ends_with("1") || name == "папка 7";
    };
    TSnapshot expected = TSnapshot::WithDetails();
    for (std::size_t i = 0; i < saved.Count(); ++i) {
        // The expected snapshot is built by copying each kept entry on its own, in saved order.
        if (keep(saved.Name(i))) expected.AppendFrom(saved, i, i + 1);
    }
    ASSERT_GT(expected.Count(), 200u);
    // The blank before the number, escaped, made into an escape that is none.
    const std::size_t bad = whole.find("\\0402500 ");
    // "ф\айл 2500" ends in "0", so the faulty line belongs to an entry the filter does not keep.
    ASSERT_NE(bad, std::string::npos);
    std::string faulty = whole;
    faulty.replace(bad, 1, "\\9");
    WriteText(files.Path("faulty"), faulty);

    for (const unsigned parts : {1u, 3u, 7u}) {
        SCOPED_TRACE("parts " + std::to_string(parts));
        const TLoadInParts inParts(parts);
        TSnapshot loaded;
        const TSnapshotLoadOutcome outcome = LoadSnapshotFile(path, loaded, kNoTick, keep);
        ASSERT_FALSE(outcome.fault) << static_cast<int>(*outcome.fault) << " line " << outcome.line;
        EXPECT_EQ(Entries(loaded), Entries(expected));
        // Here some kept files do carry digests. The folderOnly load below is the case where no
        // kept entry has one.
        EXPECT_TRUE(loaded.HasDigests());

        TSnapshot folderOnly;
        ASSERT_FALSE(LoadSnapshotFile(path, folderOnly, kNoTick, [](std::string_view name) {
                         return name == "папка 7";
                     }).fault);
        // Only the folder entry is kept, so HasDigests comes from the file and not from any kept
        // entry.
        EXPECT_EQ(folderOnly.Count(), 1u);
        EXPECT_TRUE(folderOnly.HasDigests());

        TSnapshot refused;
        const TSnapshotLoadOutcome fault =
            LoadSnapshotFile(files.Path("faulty"), refused, kNoTick, keep);
        ASSERT_TRUE(fault.fault);
        EXPECT_EQ(fault.line, LineOf(faulty, bad));
    }
}

// A label for the test name, the foreign mtree text, and the names it must load as, in order.
struct TForeignCase {
    const char* label;
    const char* text;
    std::vector<std::string> names;
};

std::ostream& operator<<(std::ostream& out, const TForeignCase& c) {
    return out << c.label;
}

class ForeignFileTest : public ::testing::TestWithParam<TForeignCase> {};

TEST_P(ForeignFileTest, LoadsAsItStands) {
    const TForeignCase& c = GetParam();
    const test::TTempTree files;
    WriteText(files.Path("foreign.mtree"), c.text);
    TSnapshot loaded;
    const TSnapshotLoadOutcome outcome =
        LoadSnapshotFile(files.Path("foreign.mtree"), loaded, kNoTick);
    ASSERT_FALSE(outcome.fault) << static_cast<int>(*outcome.fault) << " line " << outcome.line;
    // These texts were not written by this program, so own must be false.
    EXPECT_FALSE(outcome.own);
    EXPECT_EQ(Names(loaded), c.names);
}

// The classic form traces as follows. "data type=dir" enters data, "in\sdata" becomes "data/in
// data", "sub type=dir" enters data/sub, ".." goes back to data for y, and the second ".." returns
// to the top for z. In the vis escapes, \M-b sets the high bit of 'b' to give 0xE2, and \^A is
// control-A, 0x01.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignFileTest,
    ::testing::Values(
        TForeignCase{"BsdtarWithSet",
                     "#mtree\n/set type=file uid=0 gid=0 mode=644\n"
                     ". time=1.0 mode=755 type=dir\n./a\\040b time=1600000000.5 size=3\n"
                     "./d time=1.0 type=dir\n./d/l time=2.0 mode=777 type=link link=x\n"
                     "/unset all\n./d/f type=file time=3.0 sha256digest="
                     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 nochange\n",
                     {"a b", "d", "d/l", "d/f"}},
        TForeignCase{"ClassicFormWithContinuation",
                     "#mtree\n# comment\n.  type=dir\n    top type=file time=1.0\n"
                     "data type=dir\n    in\\sdata type=file \\\n        time=2.0\n"
                     "sub type=dir\n    x type=file time=3.0\n..\n    y type=file time=4.0\n..\n"
                     "    z type=file time=5.0\n",
                     {"top", "data", "data/in data", "data/sub", "data/sub/x", "data/y", "z"}},
        TForeignCase{"VisLetterEscapes",
                     "#mtree\n./\\t\\n\\\\\\M-b\\^A type=file time=1.0\n",
                     {"\t\n\\\xe2\x01"}},
        TForeignCase{"NoEntriesButTheRoot", "#mtree\n. type=dir\n", {}}));

// A folder's fsync that fails, as a failing device's does; files are synced as usual.
int FailFolderSync(int fd) {
    // Fails with EIO only for directories. Every other descriptor goes to the real fsync.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

// A saved file is reported written only once its rename is on the disk: a failing sync of its
// folder fails the save, as it fails an exported line.
TEST(SnapshotFileTest, ASaveWhoseFolderCannotBeSyncedFails) {
    const test::TTempTree tree({{"a.txt", At(UtcTime(2024, 1, 1))}});
    TSnapshot snapshot = TSnapshot::WithDetails();
    ASSERT_TRUE(ScanFolder(tree.Root(), "*.*", snapshot, kNoTick).unreadableFolders.empty());
    const test::TTempTree out;
    // The hook makes the sync of the folder holding the saved file fail.
    ExportHooks().fsync = &FailFolderSync;
    const TSnapshotSaveOutcome saved = SaveSnapshotFile(out.Path("saved.mtree"), snapshot, kNoTick);
    // The hooks are reset right after the save, so later code runs with default-constructed hooks
    // again.
    ExportHooks() = {};
    // The error is the one the folder sync set, and stopped stays false because this save failed
    // rather than being stopped by a tick.
    EXPECT_EQ(saved.error, EIO);
    EXPECT_FALSE(saved.stopped);
}

}  // namespace
}  // namespace kestrune
