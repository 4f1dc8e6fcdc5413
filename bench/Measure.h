#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace kestrune::bench {

using TClock = std::chrono::steady_clock;

inline double MillisecondsSince(TClock::time_point start) {
    return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

// The median of `values` (the mean of the middle two for an even count); 0 when empty.
double Median(std::vector<double> values);

// The median of ours[i] / peer[i], round by round: rounds run the two in turn, so the ratio holds
// when the machine's speed drifts between rounds.
double MedianRatio(const std::vector<double>& ours, const std::vector<double>& peer);

// Runs `argv` as a child process in `cwd` (unchanged when empty) with its standard output sent to
// `stdoutPath`, waits for it and returns the wall-clock milliseconds from start to exit. Prints a
// note and returns a negative value when it cannot start or exits with an error.
double RunProcess(const std::vector<std::string>& argv, const std::string& cwd = {},
                  const std::string& stdoutPath = "/dev/null");

// Empties the page cache (after writing back what is dirty), so that the next run reads its files
// from the disk. False, with the reason in `why`, when this process may not.
bool DropCaches(std::string& why);

// "NAME VALUE UNIT" and "ratio NAME X.XX" lines on standard output, flushed at once.
void PrintFigure(const char* name, double value, const char* unit = "ms");
void PrintRatio(const char* name, double value);

// Heap bytes currently allocated through operator new, by the allocator's usable sizes, and the
// highest value since the last ResetPeakHeapBytes.
std::size_t LiveHeapBytes();
std::size_t PeakHeapBytes();
void ResetPeakHeapBytes();

}  // namespace kestrune::bench
