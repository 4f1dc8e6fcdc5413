#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Export.h"

namespace kestrune::cli {

// One self-updating line on standard error while a command works, redrawn a few times a second;
// nothing at all when it is off (standard error is not a terminal, or -q).
class TProgressLine {
  public:
    explicit TProgressLine(bool on) : on_(on) {}
    ~TProgressLine() { Clear(); }
    TProgressLine(const TProgressLine&) = delete;
    TProgressLine& operator=(const TProgressLine&) = delete;

    // A new phase ("walking", "loading"...): its rate counts from now.
    void Begin(std::string_view phase);

    // Entries (and folders, where known) so far in the phase, with their rate.
    void Count(std::size_t entries, std::size_t folders);
    // Of a known total.
    void Part(std::size_t done, std::size_t total);
    // Bytes done of a total, with their rate.
    void Bytes(std::uint64_t done, std::uint64_t total);
    // The time still to wait.
    void Remaining(std::chrono::nanoseconds remaining);
    // Files and bytes copied of the total.
    void Export(const TExportProgress& progress);

    // Removes the line, so that a message or the shell's prompt starts on a clean line.
    void Clear();

  private:
    bool Due();
    void Draw(const std::string& text);

    bool on_;
    bool shown_ = false;
    std::string phase_;
    std::chrono::steady_clock::time_point start_{}, last_{};
};

// Counts the folders on the way to a walk's entries as they come in walk order: each folder is
// counted when the first entry below it comes.
class TFolderCounter {
  public:
    void Add(std::string_view name);
    std::size_t Count() const { return count_; }

  private:
    std::string current_;  // folder of the last entry
    std::size_t count_ = 0;
};

}  // namespace kestrune::cli
