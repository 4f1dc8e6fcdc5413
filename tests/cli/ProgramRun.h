#pragma once

// The real program run as a user runs it, for the command line's tests: a child process with its
// standard streams on pipes, as an unprivileged user or in another folder, and a bash pipeline of
// it and other tools.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TempTree.h"

namespace kestrune::test {

struct TRun {
    int status = -1;  // exit status, or -1 when a signal ended it
    std::string out, err;
};

struct TChildOptions {
    std::string input;
    bool unprivileged = false;
    std::string cwd;
    bool keepInputOpen = false;  // for a test that signals the child while it reads
    // Set in the child's environment, or unset where there is no value.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

using TEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Options for a child: what it reads, the folder it starts in, its environment.
inline TChildOptions Options(std::string input, std::string cwd = {}, TEnv env = {},
                             bool unprivileged = false) {
    TChildOptions options;
    options.input = std::move(input);
    options.cwd = std::move(cwd);
    options.env = std::move(env);
    options.unprivileged = unprivileged;
    return options;
}

// The program's messages are English under the C locale (its UTF-8 form, for the other tools'
// sake), which every child inherits unless a test says otherwise: the suite may run under any.
[[maybe_unused]] inline const bool kCLocale = [] {
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::unsetenv("LANGUAGE");
    return true;
}();

// A copy of the program in a folder everyone may enter, for runs as an unprivileged user: the
// build folder may lie below one that only its owner can enter. Made once, removed at exit.
inline const std::string& ProgramForAnyone() {
    static const std::string path = [] {
        char folder[] = "/tmp/kestrune-program-XXXXXX";
        if (::mkdtemp(folder) == nullptr) Fail("mkdtemp", folder);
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
            Fail("pipe", "");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(120);
            if (options.unprivileged && !DropPrivileges().empty()) ::_exit(121);
            for (const auto& [name, value] : options.env) {
                if (value) {
                    ::setenv(name.c_str(), value->c_str(), 1);
                } else {
                    ::unsetenv(name.c_str());
                }
            }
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
            ForEachEntry(tasks, [&](const std::string& task) {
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

inline TRun RunProgram(const std::vector<std::string>& args, const TChildOptions& options = {}) {
    return TChild(args, options).Finish();
}

// A pipeline of the program and other tools, run by bash with the program as "$K".
inline TRun Shell(const std::string& command, const std::string& cwd = {}) {
    TChildOptions options;
    options.cwd = cwd;
    ::setenv("K", KESTRUNE_PROGRAM, 1);
    TRun run;
    const std::string full = "set -o pipefail; " + command;
    // Through the same pipes, with bash in the program's place.
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) Fail("pipe", "");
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

inline bool HaveTool(const char* name) {
    return Shell(std::string("command -v ") + name).status == 0;
}

inline std::vector<std::string> Split(const std::string& text, char end) {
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

}  // namespace kestrune::test
