/*
 * Builds the progress text for one phase of a command and redraws it in place on standard error,
 * at most once per 200 ms. Begin sets the phase name and start time. Each report method first asks
 * Due, which both throttles and stamps last_, then works out a rate from last_ minus start_ and
 * hands the text to Draw. Clear erases the line and resets last_, so the first report after it is
 * drawn at once. TFolderCounter tallies folders by comparing each entry's folder with the folder
 * of the one before.
 */
#include "ProgressLine.h"

#include <cstdio>

#include "Messages.h"
#include "NewFolders.h"

namespace kestrune::cli {

namespace {

std::string Number(std::uint64_t n) {
    return std::to_string(n);
}

// Picks the unit by size: below 1 MiB it shows whole KiB, below 1 GiB it shows MiB to one decimal,
// and above that GiB to two; for example 2048 gives "2 KiB" and 5.5 × 1048576 gives "5.5 MiB".
std::string ByteText(std::uint64_t n) {
    char text[32];
    if (n < std::uint64_t{1024} * 1024) {
        std::snprintf(text, sizeof text, "%.0f KiB", static_cast<double>(n) / 1024);
    } else if (n < std::uint64_t{1024} * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(n) / (1024 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.2f GiB",
                      static_cast<double>(n) / (1024.0 * 1024 * 1024));
    }
    return text;
}

}  // namespace

void TProgressLine::Begin(std::string_view phase) {
    phase_ = phase;
    start_ = std::chrono::steady_clock::now();
    // Resetting last_ to the clock's epoch makes the first report of the new phase due without
    // waiting out the throttle.
    last_ = {};
}

bool TProgressLine::Due() {
    if (!on_) return false;
    const auto now = std::chrono::steady_clock::now();
    // Reports that come within 200 ms of the last drawn one are dropped; last_ moves only when a
    // report is drawn, so callers measure elapsed time up to the moment of drawing.
    if (now - last_ < std::chrono::milliseconds(200)) return false;
    last_ = now;
    return true;
}

void TProgressLine::Count(std::size_t entries, std::size_t folders) {
    if (!Due()) return;
    // These are the seconds from Begin to the instant Due stamped, the same instant the counts
    // describe.
    const double seconds = std::chrono::duration<double>(last_ - start_).count();
    std::string text = Fill(Tr("%1: %2 entries"), {phase_, Number(entries)});
    // The folder part appears only when at least one folder was counted.
    if (folders > 0) text += Fill(Tr(", %1 folders"), {Number(folders)});
    // The rate waits for 0.1 s, so that a report just after Begin does not divide by almost
    // nothing; for example 5000 entries after 2.5 s show "2000/s".
    if (seconds > 0.1)
        text += ", " + Number(static_cast<std::uint64_t>(static_cast<double>(entries) / seconds)) +
                "/s";
    Draw(text);
}

void TProgressLine::Part(std::size_t done, std::size_t total) {
    if (!Due()) return;
    Draw(Fill(Tr("%1: %2 of %3"), {phase_, Number(done), Number(total)}));
}

void TProgressLine::Bytes(std::uint64_t done, std::uint64_t total) {
    if (!Due()) return;
    const double seconds = std::chrono::duration<double>(last_ - start_).count();
    std::string text = Fill(Tr("%1: %2 of %3"), {phase_, ByteText(done), ByteText(total)});
    if (seconds > 0.1)
        text +=
            ", " + ByteText(static_cast<std::uint64_t>(static_cast<double>(done) / seconds)) + "/s";
    Draw(text);
}

void TProgressLine::Remaining(std::chrono::nanoseconds remaining) {
    if (!Due()) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  std::chrono::duration<double>(remaining).count());
    Draw(Fill(Tr("%1: %2 s"), {phase_, seconds}));
}

void TProgressLine::Export(const TExportProgress& p) {
    if (!Due()) return;
    const double seconds = std::chrono::duration<double>(last_ - start_).count();
    std::string text =
        Fill(Tr("%1: %2 of %3 files, %4 of %5"), {phase_, Number(p.filesDone), Number(p.filesTotal),
                                                  ByteText(p.bytesDone), ByteText(p.bytesTotal)});
    if (seconds > 0.1)
        text += ", " +
                ByteText(static_cast<std::uint64_t>(static_cast<double>(p.bytesDone) / seconds)) +
                "/s";
    Draw(text);
}

void TProgressLine::Draw(const std::string& text) {
    // Back to the start of the line, the text, and the rest of the old line erased.
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
    // shown_ lets Clear write nothing when no line is on the screen.
    shown_ = true;
}

void TProgressLine::Clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
    // With last_ reset, the next report after a message redraws the line at once instead of
    // leaving it blank for up to 200 ms.
    last_ = {};
}

void TFolderCounter::Add(std::string_view name) {
    const std::string_view folder = FolderPart(name);
    // Further entries of the same folder add nothing.
    if (folder == current_) return;
    // Folders of the new path beyond what it shares with the last one are new to the walk.
    ForEachNewFolder(folder, current_, [&](std::string_view) { ++count_; });
    // current_ keeps its own copy, since `folder` views the caller's name, which need not outlive
    // this call.
    current_.assign(folder);
}

}  // namespace kestrune::cli
