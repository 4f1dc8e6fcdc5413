#pragma once

// Test helpers for the engine: a temporary folder tree built from a list of (relative path,
// last-write time) pairs, listings of a folder taken the way the walk takes them, and a way to
// run a piece of a test in a child process (as an unprivileged user, under resource limits, or
// guarded by an alarm against a call that might block).

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::test {

// Seconds since the epoch of a date and time in universal time.
inline std::time_t UtcTime(int year, int month, int day, int hour = 0, int minute = 0,
                           int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

inline std::timespec At(std::time_t seconds, long nanoseconds = 0) {
    std::timespec ts{};
    ts.tv_sec = seconds;
    ts.tv_nsec = nanoseconds;
    return ts;
}

[[noreturn]] inline void Fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Calls `visit` with the name of every entry directly in `folder` but "." and "..", in the order
// readdir lists them. A folder that cannot be opened has no entries.
template <typename Visit>
void ForEachEntry(const std::string& folder, Visit visit) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") visit(name);
    }
    ::closedir(dir);
}

// One entry of a tree: a path relative to the tree's root ("a/b.txt"; a path ending in "/" is a
// folder) and its last-write time. Parent folders are created as needed.
struct TEntryPlan {
    std::string path;
    std::timespec mtime = At(UtcTime(2024, 3, 15, 12, 0, 0));
    std::string contents = {};
};

// `count` empty files, a thousand to a folder: d0/f0.txt ... d0/f999.txt, d1/f1000.txt, ...
// For a tree large enough to keep a scan busy for many progress ticks, with every folder of an
// ordinary size rather than one folder holding them all.
inline std::vector<TEntryPlan> ManyFiles(int count) {
    std::vector<TEntryPlan> files;
    files.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        files.push_back({"d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt"});
    return files;
}

// A temporary folder below /tmp, removed with everything in it when the object goes; kept, with
// its path printed, when the running test has failed, so that the tree can be looked at.
class TTempTree {
  public:
    TTempTree() {
        char pattern[] = "/tmp/kestrune-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr) Fail("mkdtemp", pattern);
        root_ = pattern;
        // Readable by everyone, so that a test can walk it as an unprivileged user.
        ::chmod(root_.c_str(), 0755);
    }
    explicit TTempTree(const std::vector<TEntryPlan>& entries) : TTempTree() { Add(entries); }

    TTempTree(const TTempTree&) = delete;
    TTempTree& operator=(const TTempTree&) = delete;

    ~TTempTree() {
        if (::testing::Test::HasFailure()) {
            std::cerr << "[ kept     ] test tree " << root_ << "\n";
            return;
        }
        std::error_code ec;
        MakeRemovable(root_);
        std::filesystem::remove_all(root_, ec);
    }

    const std::string& Root() const { return root_; }
    std::string Path(std::string_view relative) const {
        return root_ + "/" + std::string(relative);
    }

    // Adds files and folders; folder times are set last, after their contents exist.
    void Add(const std::vector<TEntryPlan>& entries) {
        std::vector<const TEntryPlan*> folders;
        for (const TEntryPlan& e : entries) {
            if (!e.path.empty() && e.path.back() == '/') {
                MakeFolders(e.path);
                folders.push_back(&e);
            } else {
                AddFile(e.path, e.mtime, e.contents);
            }
        }
        for (auto it = folders.rbegin(); it != folders.rend(); ++it)
            SetTime((*it)->path, (*it)->mtime);
    }

    void AddFile(std::string_view relative, std::timespec mtime, std::string_view contents = {}) {
        MakeParents(relative);
        const std::string path = Path(relative);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) Fail("open", path);
        std::size_t done = 0;
        while (done < contents.size()) {
            const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
            if (n < 0) {
                ::close(fd);
                Fail("write", path);
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        SetTime(relative, mtime);
    }

    void AddFolder(std::string_view relative) { MakeFolders(std::string(relative)); }

    // A symbolic link at `relative` holding `target`, with its own last-write time.
    void AddLink(std::string_view relative, const std::string& target, std::timespec mtime) {
        MakeParents(relative);
        const std::string path = Path(relative);
        if (::symlink(target.c_str(), path.c_str()) != 0) Fail("symlink", path);
        SetTime(relative, mtime);
    }

    void AddFifo(std::string_view relative, std::timespec mtime) {
        MakeParents(relative);
        const std::string path = Path(relative);
        if (::mkfifo(path.c_str(), 0644) != 0) Fail("mkfifo", path);
        SetTime(relative, mtime);
    }

    // Sets the last-write time of an entry without following a link.
    void SetTime(std::string_view relative, std::timespec mtime) const {
        const std::string path = Path(relative);
        const std::timespec times[2] = {mtime, mtime};
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            Fail("utimensat", path);
    }

    void Chmod(std::string_view relative, mode_t mode) const {
        const std::string path = Path(relative);
        if (::chmod(path.c_str(), mode) != 0) Fail("chmod", path);
    }

  private:
    void MakeParents(std::string_view relative) {
        const auto slash = relative.rfind('/');
        if (slash != std::string_view::npos)
            MakeFolders(std::string(relative.substr(0, slash + 1)));
    }

    void MakeFolders(const std::string& relative) {
        std::string path = root_;
        std::size_t start = 0;
        while (start < relative.size()) {
            std::size_t end = relative.find('/', start);
            if (end == std::string::npos) end = relative.size();
            if (end > start) {
                path += "/" + relative.substr(start, end - start);
                if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir", path);
                ::chmod(path.c_str(), 0755);
            }
            start = end + 1;
        }
    }

    static void MakeRemovable(const std::string& folder) {
        ::chmod(folder.c_str(), 0755);
        ForEachEntry(folder, [&](const std::string& name) {
            const std::string path = folder + "/" + name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) MakeRemovable(path);
        });
    }

    std::string root_;
};

// The relative names of every non-folder entry below `folder`, in the order the walk must give
// them: depth-first, pre-order, each folder's entries as readdir lists them. Links are entries and
// are not followed.
inline void ListFilesInto(const std::string& folder, const std::string& prefix,
                          std::vector<std::string>& out) {
    ForEachEntry(folder, [&](const std::string& name) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            ListFilesInto(path, prefix + name + "/", out);
        } else {
            out.push_back(prefix + name);
        }
    });
}

inline std::vector<std::string> ListFiles(const std::string& folder) {
    std::vector<std::string> out;
    ListFilesInto(folder, "", out);
    return out;
}

// The names of the entries directly in `folder`, sorted.
inline std::vector<std::string> ListFolder(const std::string& folder) {
    std::vector<std::string> out;
    ForEachEntry(folder, [&](const std::string& name) { out.push_back(name); });
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

inline std::optional<std::string> ReadWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

inline bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// What a child process handed back.
struct TChildResult {
    bool exited = false;  // ended by _exit rather than by a signal
    int exitCode = -1;
    int signal = 0;
    std::string output;
};

// Runs `body` in a forked child and hands back what it returned. The child is killed by SIGALRM
// after `alarmSeconds`, so a call that blocks shows up as a signal rather than a hung test. Only
// the parent may use GoogleTest assertions; the body reports through its return value.
inline TChildResult RunInChild(const std::function<std::string()>& body,
                               unsigned alarmSeconds = 20) {
    int fds[2];
    if (::pipe(fds) != 0) Fail("pipe", "");
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = ::fork();
    if (pid < 0) Fail("fork", "");
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(alarmSeconds);
        int code = 0;
        std::string out;
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("exception: ") + e.what();
            code = 3;
        } catch (...) {
            out = "unknown exception";
            code = 3;
        }
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(code);
    }
    ::close(fds[1]);
    TChildResult result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// In a child: gives up root for the unprivileged user "nobody", so that permission bits apply.
// An empty text on success, otherwise why it failed. A process that is not root has nothing to
// give up.
inline std::string DropPrivileges() {
    if (::geteuid() != 0) return {};
    if (::setgroups(0, nullptr) != 0) return std::string("setgroups: ") + std::strerror(errno);
    if (::setgid(65534) != 0) return std::string("setgid: ") + std::strerror(errno);
    if (::setuid(65534) != 0) return std::string("setuid: ") + std::strerror(errno);
    if (::geteuid() == 0) return "still root";
    return {};
}

// Sets TZ for the life of the object and restores the earlier value afterwards.
class TScopedTimeZone {
  public:
    explicit TScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    TScopedTimeZone(const TScopedTimeZone&) = delete;
    TScopedTimeZone& operator=(const TScopedTimeZone&) = delete;
    ~TScopedTimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> saved_;
};

// Joins names one a line, for readable failure messages.
inline std::string Lines(const std::vector<std::string>& names) {
    std::ostringstream out;
    for (const std::string& n : names) out << "  " << n << "\n";
    return out.str();
}

}  // namespace kestrune::test
