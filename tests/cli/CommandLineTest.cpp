// The command line as a user runs it: the real program in a child process, on real folders.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TempTree.h"

namespace kestrune {
namespace {

using test::At;
using test::Lines;
using test::UtcTime;

const std::timespec kBefore = At(UtcTime(2024, 3, 15, 12, 0, 0));
const std::timespec kAfter = At(UtcTime(2024, 6, 1, 8, 30, 0));

struct TRun {
    int status = -1;  // exit status, or -1 when a signal ended it
    std::string out, err;
};

struct TChildOptions {
    std::string input;
    bool unprivileged = false;
    std::string cwd;
    bool keepInputOpen = false;  // for a test that signals the child while it reads
};

// A copy of the program in a folder everyone may enter, for runs as an unprivileged user: the
// build folder may lie below one that only its owner can enter. Made once, removed at exit.
const std::string& ProgramForAnyone() {
    static const std::string path = [] {
        char folder[] = "/tmp/kestrune-program-XXXXXX";
        if (::mkdtemp(folder) == nullptr) test::Fail("mkdtemp", folder);
        ::chmod(folder, 0755);
        std::string copy = std::string(folder) + "/Kestrune";
        std::filesystem::copy_file(KESTRUNE_PROGRAM, copy);
        ::chmod(copy.c_str(), 0755);
        static const struct TRemove {
            std::string folder;
            ~TRemove() {
                std::error_code ec;
                std::filesystem::remove_all(folder, ec);
            }
        } remove{folder};
        return copy;
    }();
    return path;
}

// The program, started with `args` and its standard streams on pipes.
class TChild {
  public:
    TChild(const std::vector<std::string>& args, const TChildOptions& options) {
        const std::string program = options.unprivileged ? ProgramForAnyone() : KESTRUNE_PROGRAM;
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0)
            test::Fail("pipe", "");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(120);
            if (options.unprivileged && !test::DropPrivileges().empty()) ::_exit(121);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        input_ = in[1];
        if (!options.input.empty()) {
            EXPECT_EQ(::write(input_, options.input.data(), options.input.size()),
                      static_cast<ssize_t>(options.input.size()));
        }
        if (!options.keepInputOpen) CloseInput();
    }

    void CloseInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    pid_t Pid() const { return pid_; }

    // Waits until a thread of the child sleeps in a read or a poll: it has got as far as waiting
    // for input.
    void WaitUntilBlocked() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        while (std::chrono::steady_clock::now() < deadline) {
            bool waiting = false;
            test::ForEachEntry(tasks, [&](const std::string& task) {
                std::ifstream syscall(tasks + "/" + task + "/syscall");
                std::string number;
                syscall >> number;
                if (number == "0" || number == "7" || number == "271")
                    waiting = true;  // read, poll, ppoll
            });
            if (waiting) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the child never waited for input";
    }

    TRun Finish() {
        CloseInput();
        TRun run;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        std::string* into[2] = {&run.out, &run.err};
        int open = 2;
        while (open > 0) {
            if (::poll(fds, 2, 60000) <= 0) {
                ADD_FAILURE() << "the child went a minute without a word; killed";
                ::kill(pid_, SIGKILL);
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[65536];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                } else {
                    into[i]->append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1, input_ = -1;
};

TRun RunProgram(const std::vector<std::string>& args, const TChildOptions& options = {}) {
    return TChild(args, options).Finish();
}

// A pipeline of the program and other tools, run by bash with the program as "$K".
TRun Shell(const std::string& command, const std::string& cwd = {}) {
    TChildOptions options;
    options.cwd = cwd;
    ::setenv("K", KESTRUNE_PROGRAM, 1);
    TRun run;
    const std::string full = "set -o pipefail; " + command;
    // Through the same pipes, with bash in the program's place.
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) test::Fail("pipe", "");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(120);
        ::execl("/bin/bash", "bash", "-c", full.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    const auto drain = [](int fd, std::string& into) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            into.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    };
    std::thread errors([&] { drain(err[0], run.err); });
    drain(out[0], run.out);
    errors.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool HaveTool(const char* name) {
    return Shell(std::string("command -v ") + name).status == 0;
}

std::vector<std::string> Split(const std::string& text, char end) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t at = text.find(end, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

// The names of `tree`'s files that are in `wanted`, in walk order.
std::vector<std::string> InWalkOrder(const test::TTempTree& tree,
                                     const std::set<std::string>& wanted) {
    std::vector<std::string> out;
    for (const std::string& name : test::ListFiles(tree.Root()))
        if (wanted.count(name)) out.push_back(name);
    return out;
}

TEST(CommandLineTest, SnapshotThenChangesListsWhatThePatchDidInWalkOrder) {
    test::TTempTree tree({{"keep.txt", kBefore},
                          {"data/changed.dat", kBefore},
                          {"data/gone.dat", kBefore},
                          {"data/Case.txt", kBefore}});
    tree.AddFolder("data/empty");
    const test::TTempTree work;
    const std::string snap = work.Path("before.mtree");
    const TRun saved = RunProgram({"snapshot", tree.Root(), "-o", snap});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, "");
    EXPECT_EQ(saved.err, "");  // no progress line: standard error is not a terminal
    EXPECT_EQ(RunProgram({"snapshot", tree.Root()}).out, test::ReadWholeFile(snap).value_or("?"));

    tree.SetTime("data/changed.dat", kAfter);
    tree.Add({{"data/new.dat", kAfter}, {"new dir/x y", kAfter}});
    ASSERT_EQ(::unlink(tree.Path("data/gone.dat").c_str()), 0);
    ASSERT_EQ(::rename(tree.Path("data/Case.txt").c_str(), tree.Path("data/CASE.TXT").c_str()), 0);
    ASSERT_EQ(::rmdir(tree.Path("data/empty").c_str()), 0);
    tree.AddFolder("new dir/nothing in it");

    const TRun changes = RunProgram({"changes", snap, tree.Root()});
    EXPECT_EQ(changes.status, 0) << changes.err;
    EXPECT_EQ(test::Sorted(Split(changes.out, '\n')),
              (std::vector<std::string>{"data/changed.dat", "data/new.dat",
                                        "new dir/nothing in it/", "new dir/x y"}))
        << changes.out;
    std::vector<std::string> files = Split(changes.out, '\n');
    std::erase_if(files, [](const std::string& name) { return name.ends_with('/'); });
    EXPECT_EQ(files, InWalkOrder(tree, {"data/changed.dat", "data/new.dat", "new dir/x y"}));

    const std::string list = work.Path("changed.list");
    EXPECT_EQ(RunProgram({"changes", "-o", list, snap, tree.Root()}).out, "");
    EXPECT_EQ(test::ReadWholeFile(list).value_or("?"), changes.out);

    // A case-only rename is a match, not a removal; a removed empty folder is named as a folder.
    const TRun removed = RunProgram({"changes", "--removed", snap, tree.Root()});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(test::Sorted(Split(removed.out, '\n')),
              (std::vector<std::string>{"data/empty/", "data/gone.dat"}));

    // The file names the tree it was taken of; without a folder, that one is compared.
    EXPECT_NE(test::ReadWholeFile(snap).value_or("").find("\n#\t   tree: " + tree.Root() + "\n"),
              std::string::npos);
    const TRun recorded = RunProgram({"changes", snap});
    EXPECT_EQ(recorded.out, changes.out);
    EXPECT_EQ(recorded.err, "Kestrune: " + snap + ": comparing with the folder it was taken of, " +
                                tree.Root() + "\n");
}

TEST(CommandLineTest, NamesThatCannotStandAsALineAreReportedOrListedWithNull) {
    test::TTempTree tree({{"base", kBefore}});
    const test::TTempTree work;
    const std::string snap = work.Path("s");
    ASSERT_EQ(RunProgram({"snapshot", tree.Root(), "-o", snap}).status, 0);
    tree.Add({{"two\nlines", kAfter}, {"plain", kAfter}, {"bad\xff", kAfter}});

    const TRun lines = RunProgram({"changes", snap, tree.Root()});
    EXPECT_EQ(lines.status, 1);
    EXPECT_EQ(lines.out, "plain\n");
    EXPECT_NE(lines.err.find("Kestrune: two\\nlines: not listed"), std::string::npos) << lines.err;
    EXPECT_NE(lines.err.find("Kestrune: bad\\377: not listed"), std::string::npos) << lines.err;

    const TRun null = RunProgram({"changes", "-0", snap, tree.Root()});
    EXPECT_EQ(null.status, 0) << null.err;
    EXPECT_EQ(Split(null.out, '\0'), InWalkOrder(tree, {"two\nlines", "plain", "bad\xff"}));
}

TEST(CommandLineTest, ListsComposeWithTarAndWithTheProgramsOwnExport) {
    if (!HaveTool("tar")) GTEST_SKIP() << "GNU tar is not installed";
    test::TTempTree tree({{"old.txt", kBefore}, {"Данные/карта.dat", kBefore}});
    const test::TTempTree work;
    const std::string snap = work.Path("s");
    ASSERT_EQ(RunProgram({"snapshot", tree.Root(), "-o", snap}).status, 0);
    tree.SetTime("Данные/карта.dat", kAfter);
    tree.Add({{"new dir/a b.txt", kAfter, "x"}, {"line\nbreak", kAfter}, {"-dash", kAfter}});
    const std::set<std::string> changed = {"Данные/карта.dat", "new dir/a b.txt", "line\nbreak",
                                           "-dash"};

    const std::string root = "'" + tree.Root() + "'";
    const TRun tar = Shell("\"$K\" changes '" + snap + "' " + root + " -0 | tar --null -C " + root +
                               " -T - -cf patch.tar && mkdir out && tar -xf patch.tar -C out",
                           work.Root());
    ASSERT_EQ(tar.status, 0) << tar.err;
    EXPECT_EQ(test::Sorted(test::ListFiles(work.Path("out"))),
              std::vector<std::string>(changed.begin(), changed.end()));

    const TRun copied = Shell("\"$K\" changes '" + snap + "' " + root + " -0 | \"$K\" export " +
                                  root + " '" + work.Path("dest") + "' - -0",
                              work.Root());
    ASSERT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(test::Sorted(test::ListFiles(work.Path("dest"))),
              std::vector<std::string>(changed.begin(), changed.end()));
    EXPECT_EQ(test::ReadWholeFile(work.Path("dest/new dir/a b.txt")), "x");
}

TEST(CommandLineTest, SnapshotFilesWorkWithMtreeAndBsdtarBothWays) {
    if (!HaveTool("mtree") || !HaveTool("bsdtar"))
        GTEST_SKIP() << "mtree (mtree-netbsd) or bsdtar (libarchive-tools) is not installed";
    test::TTempTree tree({{"a b.txt", At(UtcTime(2024, 1, 2, 3, 4, 5), 5)},
                          {"Данные/Жук#1.dat", kBefore},
                          {"glob/q*?[x].txt", At(UtcTime(1969, 12, 31, 23, 59, 58), 500000000)},
                          {"glob/deeper/still/f", kBefore},
                          {"back\\slash", kBefore}});
    tree.AddLink("glob/link", "../a b.txt", kBefore);
    tree.AddFifo("fifo", kBefore);
    tree.AddFolder("empty/deeper");
    tree.AddFolder("Данные/пусто");
    const test::TTempTree work;
    const std::string snap = work.Path("s.mtree");
    ASSERT_EQ(RunProgram({"snapshot", tree.Root(), "-o", snap}).status, 0);

    // Silent on the unchanged tree, its empty folders included.
    const std::string verify = "mtree -f '" + snap + "' -p '" + tree.Root() + "'";
    const TRun same = Shell(verify);
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_EQ(same.out + same.err, "");

    // Both tools read the digests: bsdtar without a warning, mtree checks them.
    const std::string digested = work.Path("d.mtree");
    ASSERT_EQ(RunProgram({"snapshot", tree.Root(), "--digest", "-o", digested}).status, 0);
    const TRun digestsListed = Shell("bsdtar -tf '" + digested + "' >/dev/null");
    EXPECT_EQ(digestsListed.status, 0) << digestsListed.err;
    EXPECT_EQ(digestsListed.err, "");
    const std::string verifyDigests = "mtree -f '" + digested + "' -p '" + tree.Root() + "'";
    const TRun sameDigests = Shell(verifyDigests);
    EXPECT_EQ(sameDigests.out + sameDigests.err, "");
    tree.AddFile("a b.txt", At(UtcTime(2024, 1, 2, 3, 4, 5), 5), "X");
    const TRun rewritten = Shell(verifyDigests);
    EXPECT_NE(rewritten.status, 0);
    EXPECT_NE(rewritten.out.find("a b.txt"), std::string::npos) << rewritten.out;
    tree.AddFile("a b.txt", At(UtcTime(2024, 1, 2, 3, 4, 5), 5));
    tree.SetTime("glob/deeper/still/f", kAfter);
    const TRun restamped = Shell(verify);
    EXPECT_NE(restamped.status, 0);
    EXPECT_NE(restamped.out.find("glob/deeper/still/f"), std::string::npos) << restamped.out;
    tree.SetTime("glob/deeper/still/f", kBefore);

    // bsdtar lists the same names, folders besides; its listing doubles a backslash.
    const TRun listed = Shell("bsdtar -tf '" + snap + "'");
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::set<std::string> names;
    for (std::string line : Split(listed.out, '\n')) {
        for (std::size_t at = 0; (at = line.find("\\\\", at)) != std::string::npos; ++at)
            line.erase(at, 1);
        if (!test::IsFolder(tree.Path(line))) names.insert(line.substr(2));
    }
    const std::vector<std::string> files = test::ListFiles(tree.Root());
    EXPECT_EQ(names, std::set<std::string>(files.begin(), files.end()));

    // An mtree file that bsdtar writes loads as the tree's snapshot.
    const std::string written = work.Path("bsdtar.mtree");
    ASSERT_EQ(
        Shell("bsdtar --format=mtree -cf '" + written + "' -C '" + tree.Root() + "' .").status, 0);
    const TRun unchanged = RunProgram({"changes", written, tree.Root()});
    EXPECT_EQ(unchanged.status, 0) << unchanged.err;
    EXPECT_EQ(unchanged.out, "");
    tree.SetTime("Данные/Жук#1.dat", kAfter);
    EXPECT_EQ(RunProgram({"changes", written, tree.Root()}).out, "Данные/Жук#1.dat\n");
}

// The patches that keep a changed file's time and size, and those that re-stamp identical bytes:
// each rule lists what it can see, and only the content rule lists exactly what changed.
TEST(CommandLineTest, OldTimesRestoredByTarAndCpAreCaughtByTheContentRuleAlone) {
    if (!HaveTool("tar")) GTEST_SKIP() << "GNU tar is not installed";
    test::TTempTree tree({{"lib/a.js", kBefore, "version 1"},
                          {"lib/b.js", kBefore, "same bytes"},
                          {"lib/c.js", kBefore, "unchanged"},
                          {"package.json", kBefore, "{\"v\":1}"}});
    const test::TTempTree work;
    const std::string digested = work.Path("digested.mtree"), plain = work.Path("plain.mtree");
    ASSERT_EQ(RunProgram({"snapshot", "--digest", tree.Root(), "-o", digested}).status, 0);
    ASSERT_EQ(RunProgram({"snapshot", tree.Root(), "-o", plain}).status, 0);

    // A newer version whose archive dates a changed file as the old one and re-dates an
    // identical one, unpacked over the tree; a changed file copied over it with its old time.
    const test::TTempTree newer({{"lib/a.js", kBefore, "version 2"},
                                 {"lib/b.js", kAfter, "same bytes"},
                                 {"package.json", kBefore, "{\"v\":2}"}});
    const std::string root = "'" + tree.Root() + "'", source = "'" + newer.Root() + "'";
    const TRun patched = Shell("tar -cf new.tar -C " + source + " lib && tar -xf new.tar -C " +
                                   root + " && cp -p " + source + "/package.json " + root,
                               work.Root());
    ASSERT_EQ(patched.status, 0) << patched.err;

    const auto listed = [&](const std::vector<std::string>& args) {
        const TRun run = RunProgram(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return test::Sorted(Split(run.out, '\n'));
    };
    const std::vector<std::string> changed = {"lib/a.js", "package.json"};
    const std::vector<std::string> restamped = {"lib/b.js"};
    EXPECT_EQ(listed({"changes", digested, tree.Root()}), changed);  // content, by default
    EXPECT_EQ(listed({"changes", digested, tree.Root(), "--by", "time"}), restamped);
    EXPECT_EQ(listed({"changes", digested, tree.Root(), "--by", "stamp"}), restamped);
    EXPECT_EQ(listed({"changes", plain, tree.Root()}), restamped);  // time, by default

    TChildOptions list;
    list.input = "lib/a.js\npackage.json\n";
    ASSERT_EQ(RunProgram({"export", tree.Root(), work.Path("out")}, list).status, 0);
    EXPECT_EQ(test::Sorted(test::ListFiles(work.Path("out"))), changed);
    EXPECT_EQ(test::ReadWholeFile(work.Path("out/lib/a.js")), "version 2");
}

// The snapshot returns only once a write can no longer keep a time it recorded: a rewrite of the
// same size right after it exits is seen even by the two-second stamps.
TEST(CommandLineTest, ARewriteRightAfterTheSnapshotExitsIsListedByEveryRule) {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    test::TTempTree tree({{"config", now, "version=1"}, {"old", kBefore, "x"}});
    const test::TTempTree work;
    const std::string snap = work.Path("s");
    ASSERT_EQ(RunProgram({"snapshot", "--digest", tree.Root(), "-o", snap}).status, 0);
    std::ofstream(tree.Path("config"), std::ios::binary | std::ios::trunc) << "version=2";
    for (const char* rule : {"stamp", "time", "content"}) {
        const TRun run = RunProgram({"changes", snap, tree.Root(), "--by", rule});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "config\n") << rule;
    }
}

struct TBadFile {
    const char* label;
    const char* text;      // nullptr: no such file
    const char* where;     // ":LINE" after the file's name, or "" for the whole file
    const char* what;      // the start of the message
    std::size_t size = 0;  // the text's length, where it holds a NUL byte
};

std::ostream& operator<<(std::ostream& out, const TBadFile& c) {
    return out << c.label;
}

class BadSnapshotFileTest : public ::testing::TestWithParam<TBadFile> {};

TEST_P(BadSnapshotFileTest, IsRefusedWithItsLineAndNothingWritten) {
    const TBadFile& c = GetParam();
    test::TTempTree tree({{"f", kBefore}});
    const test::TTempTree work;
    const std::string file = work.Path("snap");
    if (c.text != nullptr)
        std::ofstream(file, std::ios::binary)
            << std::string(c.text, c.size ? c.size : std::strlen(c.text));
    const TRun run = RunProgram({"changes", file, tree.Root(), "-o", work.Path("list")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("Kestrune: " + file + c.where + ": " + c.what, 0), 0u) << run.err;
    EXPECT_EQ(test::ListFolder(work.Root()),
              c.text ? std::vector<std::string>{"snap"} : std::vector<std::string>{});
}

#define OWN "#mtree\n#kestrune-snapshot 1\n. type=dir\n"
// A raw NUL byte would end the name early for a NUL-separated reader of the list, which would
// then read "/etc/passwd" on its own.
constexpr char kRawNul[] = "#mtree\n. type=dir\n./x\0/etc/passwd type=file time=1.0\n";
constexpr char kOwnRawNul[] = OWN "./x\0/etc/passwd type=file time=1.0\n#kestrune-entries 1\n";
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSnapshotFileTest,
    ::testing::Values(
        TBadFile{"Missing", nullptr, "", "No such file or directory"},
        TBadFile{"Empty", "", "", "empty file"},
        TBadFile{"NotMtree", "./f type=file time=1.0\n", ":1", "not a snapshot file"},
        TBadFile{"LastLineWithoutLineEnd", "#mtree\n./f type=file time=1.0", ":2",
                 "the last line has no line end"},
        TBadFile{"OwnWithoutItsLastLine", OWN "./f type=file time=1.0\n", "",
                 "the file ends before its last line"},
        TBadFile{"OwnCountingAnotherNumber", OWN "./f type=file time=1.0\n#kestrune-entries 2\n",
                 ":5", "the last line counts"},
        TBadFile{"LineAfterTheLastLine", OWN "#kestrune-entries 0\n./f type=file time=1.0\n", ":5",
                 "a line follows"},
        TBadFile{"BackslashBeforeNothingKnown", "#mtree\n./f\\q type=file time=1.0\n", ":2",
                 "a backslash"},
        TBadFile{"OctalEscapeOfTwoDigits", "#mtree\n./f\\01x type=file time=1.0\n", ":2",
                 "a backslash"},
        TBadFile{"NulByte", "#mtree\n./f\\000 type=file time=1.0\n", ":2", "a name holds a NUL"},
        TBadFile{"RawNulByte", kRawNul, ":3", "a name holds a NUL", sizeof kRawNul - 1},
        TBadFile{"OwnRawNulByte", kOwnRawNul, ":4", "a name holds a NUL", sizeof kOwnRawNul - 1},
        TBadFile{"UnknownType", "#mtree\n./f type=door time=1.0\n", ":2", "an unknown type="},
        TBadFile{"NoType", "#mtree\n./f time=1.0\n", ":2", "an entry without type="},
        TBadFile{"NoTimeAfterSet", "#mtree\n/set type=file\n./f size=1\n", ":3",
                 "an entry without time="},
        TBadFile{"TimeNotANumber", "#mtree\n./f type=file time=yesterday\n", ":2",
                 "a time= that is not a number"},
        TBadFile{"DotDotComponent", "#mtree\n./a/../f type=file time=1.0\n", ":2",
                 "a \"..\" component"},
        TBadFile{"LeadingSlash", "#mtree\n/etc/passwd type=file time=1.0\n", ":2",
                 "a name begins with \"/\""}),
    [](const auto& row) { return std::string(row.param.label); });
#undef OWN

struct TStatusCase {
    const char* label;
    std::vector<std::string> args;  // "@" stands for the tree's root, "%" for the work folder
    const char* input;
    bool unprivileged;
    int status;
    const char* err;  // a part of standard error
};

std::ostream& operator<<(std::ostream& out, const TStatusCase& c) {
    return out << c.label;
}

class ExitStatusTest : public ::testing::TestWithParam<TStatusCase> {};

TEST_P(ExitStatusTest, SaysWhetherEverythingWasDone) {
    const TStatusCase& c = GetParam();
    test::TTempTree tree({{"f.txt", kBefore, "f"}, {"sub/g.txt", kBefore}, {"locked/h", kBefore}});
    test::TTempTree work;
    ::chmod(work.Root().c_str(), 0777);
    ASSERT_EQ(RunProgram({"snapshot", tree.Root(), "-o", work.Path("snap")}).status, 0);
    work.AddFile("bsdtar.mtree", kBefore, "#mtree\n./f.txt type=file time=1.0\n");
    if (c.label == std::string("UnreadableFileForItsDigest")) {
        tree.AddFile("unreadable", kBefore, "secret");
        tree.Chmod("unreadable", 0);
    }
    // Shut for an unprivileged run: root gives up its rights for it, and an ordinary user cannot
    // list a folder of mode 000 even when it is the user's own.
    if (c.unprivileged) tree.Chmod("locked", 0);
    std::vector<std::string> args;
    for (std::string a : c.args) {
        if (const auto at = a.find('@'); at != std::string::npos) a.replace(at, 1, tree.Root());
        if (const auto at = a.find('%'); at != std::string::npos) a.replace(at, 1, work.Root());
        args.push_back(a);
    }
    TChildOptions options;
    options.input = c.input;
    options.unprivileged = c.unprivileged;
    options.cwd = work.Root();
    const TRun run = RunProgram(args, options);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (c.status == 2 && c.args[0] == "export") {
        EXPECT_FALSE(test::Exists(work.Path("out")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatusTest,
    ::testing::Values(
        TStatusCase{"Help", {"--help"}, "", false, 0, ""},
        TStatusCase{"Version", {"--version"}, "", false, 0, ""},
        TStatusCase{"MissingOperand", {"snapshot"}, "", false, 2, "Kestrune: 'snapshot': missing"},
        TStatusCase{"ExtraOperand", {"changes", "%/snap", "@", "x"}, "", false, 2, "extra operand"},
        TStatusCase{"UnknownOption",
                    {"export", "@", "%/out", "--removed"},
                    "",
                    false,
                    2,
                    "takes no option"},
        TStatusCase{
            "RootMissing", {"snapshot", "%/nope"}, "", false, 2, "nope: No such file or directory"},
        TStatusCase{
            "RootIsAFile", {"changes", "%/snap", "@/f.txt"}, "", false, 2, "Not a directory"},
        TStatusCase{"OutputFolderMissing",
                    {"snapshot", "@", "-o", "%/no/s"},
                    "",
                    false,
                    2,
                    "no/s: No such file or directory"},
        TStatusCase{"Unchanged", {"changes", "%/snap", "@"}, "", false, 0, ""},
        TStatusCase{"UnknownRule",
                    {"changes", "%/snap", "@", "--by", "bytes"},
                    "",
                    false,
                    2,
                    "unknown rule 'bytes' for '--by': stamp, time or content"},
        TStatusCase{"ContentWithoutDigests",
                    {"changes", "%/snap", "@", "--by=content"},
                    "",
                    false,
                    2,
                    "snap: holds no digests: take the snapshot with --digest"},
        TStatusCase{"RecordedTree",
                    {"changes", "%/snap"},
                    "",
                    false,
                    0,
                    "snap: comparing with the folder it was taken of, /"},
        TStatusCase{"NoRecordedTree",
                    {"changes", "%/bsdtar.mtree"},
                    "",
                    false,
                    2,
                    "names no folder it was taken of"},
        TStatusCase{"UnreadableFileForItsDigest",
                    {"snapshot", "@", "--digest", "-o", "%/mine"},
                    "",
                    true,
                    1,
                    "unreadable: cannot read it for its digest (Permission denied)"},
        TStatusCase{"UnreadableFolder",
                    {"snapshot", "@", "-o", "%/mine"},
                    "",
                    true,
                    1,
                    "locked: cannot read this folder (Permission denied)"},
        TStatusCase{"UnreadableFolderInChanges",
                    {"changes", "%/snap", "@"},
                    "",
                    true,
                    1,
                    "locked: cannot read this folder (Permission denied)"},
        TStatusCase{
            "ExportEverythingCopied", {"export", "@", "%/out"}, "f.txt\nsub/g.txt\n", false, 0, ""},
        TStatusCase{"ExportALineNotCopied",
                    {"export", "@", "%/out", "-"},
                    "f.txt\nnope\n",
                    false,
                    1,
                    "Kestrune: nope: no such file in the source folder"},
        TStatusCase{"ExportRefusedLine",
                    {"export", "@", "%/out"},
                    "../f.txt\n",
                    false,
                    1,
                    "Kestrune: ../f.txt: refused"},
        TStatusCase{"ExportRelativeDestinationMissing",
                    {"export", "@", "out/deeper"},
                    "f.txt\n",
                    false,
                    2,
                    "Kestrune: out/deeper: Unable to create directory"},
        TStatusCase{"ExportSourceMissing",
                    {"export", "%/nope", "%/out"},
                    "f.txt\n",
                    false,
                    2,
                    "nope: No such file or directory"}));

// A folder bind-mounted below itself is reported as a loop and walked once: the snapshot taken in
// a mount namespace holds every file once, so that outside it nothing is new and nothing removed.
TEST(CommandLineTest, AMountLoopIsReportedAndEveryFileSavedOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    if (!HaveTool("unshare")) GTEST_SKIP() << "no unshare";
    const test::TTempTree tree({{"a.txt", kBefore}, {"sub/b.txt", kBefore}, {"sub/loop/"}});
    const test::TTempTree work;
    const std::string snap = work.Path("snap");
    const TRun run = Shell(
        "unshare -m --propagation private sh -c 'mount --bind \"$0\" \"$0/sub/loop\" "
        "|| exit 99; exec \"$K\" snapshot \"$0\" -o \"$1\"' '" +
        tree.Root() + "' '" + snap + "'");
    if (run.status == 99) GTEST_SKIP() << "cannot bind-mount: " << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "Kestrune: " + tree.Path("sub/loop") +
                           ": file system loop: the same folder as one above it (a bind mount); "
                           "not walked into again\n");
    for (const bool removed : {false, true}) {
        std::vector<std::string> args = {"changes", snap, tree.Root()};
        if (removed) args.emplace_back("--removed");
        const TRun changes = RunProgram(args);
        EXPECT_EQ(changes.status, 0) << changes.err;
        EXPECT_EQ(changes.out, "") << (removed ? "removed" : "new or changed");
    }
}

// The snapshot file is loaded while the tree is walked, but what goes wrong is said as it would be
// one after the other: a bad file is the only complaint, whatever else is wrong.
TEST(CommandLineTest, ChangesSaysABadSnapshotFileFirstAndAlone) {
    const test::TTempTree tree({{"f.txt", kBefore}});
    test::TTempTree work;
    work.AddFile("bad", kBefore, "#mtree\nf.txt time=1.0\n");
    const std::vector<std::vector<std::string>> runs = {
        {"changes", work.Path("bad"), tree.Root()},
        {"changes", work.Path("bad"), work.Path("nope")},
        {"changes", work.Path("bad"), tree.Root(), "-o", work.Path("no/list")},
    };
    for (const auto& args : runs) {
        const TRun run = RunProgram(args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.err, "Kestrune: " + work.Path("bad") + ":2: an entry without type=\n");
    }
}

// A FIFO or pipe keeps the program waiting for input; a signal then stops it.
TEST(CommandLineTest, SignalStopsCleanlyWithStatus128PlusItsNumber) {
    test::TTempTree tree({{"f.txt", kBefore}});
    const test::TTempTree work;
    const std::string fifo = work.Path("snap");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing, with a first line, so that the load waits for the rest.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "#mtree\n", 7), 7);
    for (const int signal : {SIGINT, SIGHUP}) {
        TChild changes({"changes", fifo, tree.Root(), "-o", work.Path("list")}, {});
        changes.WaitUntilBlocked();
        ::kill(changes.Pid(), signal);
        const TRun run = changes.Finish();
        EXPECT_EQ(run.status, 128 + signal) << run.err;
    }
    ::close(writer);
    EXPECT_EQ(test::ListFolder(work.Root()), std::vector<std::string>{"snap"});

    TChildOptions open;
    open.input = "f.txt\n";
    open.keepInputOpen = true;
    TChild copy({"export", tree.Root(), work.Path("out")}, open);
    copy.WaitUntilBlocked();
    ::kill(copy.Pid(), SIGTERM);
    EXPECT_EQ(copy.Finish().status, 128 + SIGTERM);
    EXPECT_FALSE(test::Exists(work.Path("out")));
}

TEST(CommandLineTest, ProgressLineOnlyOnATerminalAndNotWithQuiet) {
    test::TTempTree tree;
    std::vector<test::TEntryPlan> files;
    for (int i = 0; i < 2500; ++i)
        files.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i), kBefore});
    tree.Add(files);
    const test::TTempTree work;
    for (const bool quiet : {false, true}) {
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            // Standard error on the terminal, standard output away from it.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            std::vector<const char*> argv{KESTRUNE_PROGRAM, "snapshot", tree.Root().c_str()};
            if (quiet) argv.push_back("-q");
            argv.push_back(nullptr);
            ::execv(KESTRUNE_PROGRAM, const_cast<char**>(argv.data()));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        std::string shown;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0)
            shown.append(buffer, static_cast<std::size_t>(n));
        ::close(master);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        if (quiet) {
            EXPECT_EQ(shown, "");
        } else {
            // The line is drawn at the walk's first tick and then at most every 200 ms: what count
            // it shows depends on how fast the walk goes, not that it shows one.
            EXPECT_TRUE(std::regex_search(shown, std::regex("\rwalking: [0-9]+ entries"))) << shown;
            EXPECT_NE(shown.find("\rwriting: "), std::string::npos) << shown;
            EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << shown;  // erased at the end
        }
    }
}

// "-o" names where the result goes, not a file to put in the place of what is there: a FIFO or a
// device is written to as a shell's ">" would, and a symbolic link is written through.
TEST(CommandLineTest, OutputToAFifoOrThroughALinkLeavesThemWhatTheyWere) {
    const test::TTempTree tree({{"a.txt", kBefore}});
    const test::TTempTree work;
    const std::string fifo = work.Path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader is there first, so that the program's open of the FIFO does not wait.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const TRun toFifo = RunProgram({"snapshot", tree.Root(), "-o", fifo});
    EXPECT_EQ(toFifo.status, 0) << toFifo.err;
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    char buffer[4096];
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    EXPECT_NE(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0).find("a.txt"),
              std::string::npos);

    const TRun toNull = RunProgram({"snapshot", tree.Root(), "-o", "/dev/null"});
    EXPECT_EQ(toNull.status, 0) << toNull.err;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    const std::string link = work.Path("link");
    { std::ofstream(work.Path("real.mtree")) << "old\n"; }
    ASSERT_EQ(::symlink("real.mtree", link.c_str()), 0);
    const TRun throughLink = RunProgram({"snapshot", tree.Root(), "-o", link});
    EXPECT_EQ(throughLink.status, 0) << throughLink.err;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const std::optional<std::string> real = test::ReadWholeFile(work.Path("real.mtree"));
    ASSERT_TRUE(real);
    EXPECT_NE(real->find("a.txt"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
