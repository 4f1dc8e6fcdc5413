#include "ProgressLine.h"

#include <cstdio>

#include "NewFolders.h"

namespace kestrune::cli {

namespace {

std::string Number(std::uint64_t n) {
    return std::to_string(n);
}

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
    last_ = {};
}

bool TProgressLine::Due() {
    if (!on_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(200)) return false;
    last_ = now;
    return true;
}

void TProgressLine::Count(std::size_t entries, std::size_t folders) {
    if (!Due()) return;
    const double seconds = std::chrono::duration<double>(last_ - start_).count();
    std::string text = phase_ + ": " + Number(entries) + " entries";
    if (folders > 0) text += ", " + Number(folders) + " folders";
    if (seconds > 0.1)
        text += ", " + Number(static_cast<std::uint64_t>(static_cast<double>(entries) / seconds)) +
                "/s";
    Draw(text);
}

void TProgressLine::Part(std::size_t done, std::size_t total) {
    if (!Due()) return;
    Draw(phase_ + ": " + Number(done) + " of " + Number(total));
}

void TProgressLine::Bytes(std::uint64_t done, std::uint64_t total) {
    if (!Due()) return;
    const double seconds = std::chrono::duration<double>(last_ - start_).count();
    std::string text = phase_ + ": " + ByteText(done) + " of " + ByteText(total);
    if (seconds > 0.1)
        text +=
            ", " + ByteText(static_cast<std::uint64_t>(static_cast<double>(done) / seconds)) + "/s";
    Draw(text);
}

void TProgressLine::Remaining(std::chrono::nanoseconds remaining) {
    if (!Due()) return;
    char text[32];
    std::snprintf(text, sizeof text, ": %.1f s", std::chrono::duration<double>(remaining).count());
    Draw(phase_ + text);
}

void TProgressLine::Export(const TExportProgress& p) {
    if (!Due()) return;
    const double seconds = std::chrono::duration<double>(last_ - start_).count();
    std::string text = phase_ + ": " + Number(p.filesDone) + " of " + Number(p.filesTotal) +
                       " files, " + ByteText(p.bytesDone) + " of " + ByteText(p.bytesTotal);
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
    shown_ = true;
}

void TProgressLine::Clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
    last_ = {};
}

void TFolderCounter::Add(std::string_view name) {
    const std::string_view folder = FolderPart(name);
    if (folder == current_) return;
    // Folders of the new path beyond what it shares with the last one are new to the walk.
    ForEachNewFolder(folder, current_, [&](std::string_view) { ++count_; });
    current_.assign(folder);
}

}  // namespace kestrune::cli
