/*
 * Timing and reporting helpers for the benchmarks: medians of round times, per-round ratios, child
 * processes timed on the steady clock, page-cache emptying through /proc, and output lines flushed
 * at once.
 */
#include "Measure.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kestrune::bench {

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // For {3, 1, 2, 4}, sorted to 1 2 3 4, n is 4, giving (2 + 3) / 2 = 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double MedianRatio(const std::vector<double>& ours, const std::vector<double>& peer) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(ours.size(), peer.size()); ++i)
        if (ours[i] > 0 && peer[i] > 0) ratios.push_back(ours[i] / peer[i]);
    return Median(ratios);
}

bool DropCaches(std::string& why) {
    ::sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    if (!drop) {
        why = "cannot open /proc/sys/vm/drop_caches (needs root and a writable /proc/sys)";
        return false;
    }
    drop << "3\n";
    // Flushes now so that a failed write shows in the check below.
    drop.flush();
    if (!drop) {
        why = "writing /proc/sys/vm/drop_caches failed";
        return false;
    }
    return true;
}

void PrintFigure(const char* name, double value, const char* unit) {
    std::printf("%-28s %10.1f %s\n", name, value, unit);
    std::fflush(stdout);
}

void PrintRatio(const char* name, double value) {
    std::printf("ratio %s %.2f\n", name, value);
    std::fflush(stdout);
}

double RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                  const std::string& stdoutPath) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Timing starts before fork, so the figure includes fork and exec.
    const auto start = TClock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "cannot fork: %s\n", std::strerror(errno));
        return -1;
    }
    if (pid == 0) {
        // The child exits with 126 when its setup fails and 127 when exec fails; the parent sees
        // either as a nonzero status.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double ms = MillisecondsSince(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "note: %s exited with status %d\n", argv[0].c_str(),
                     WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        return -ms;
    }
    return ms;
}

}  // namespace kestrune::bench
