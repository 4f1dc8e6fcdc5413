/*
 * Builds and parses the text records of an apply in progress and of its undo, and stores and reads
 * them. Each record is a mark line, its value lines and an #end line, each ending in a newline, so
 * a record cut short by a crash fails LinesOf and parses as nothing. WriteDurably writes a record
 * under a fresh temporary name, syncs it, renames it over the target and syncs the folder.
 * ReadWhole reads one back, refusing a link or anything that is not a regular file.
 */
#include "PatchJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ExportHooks.h"
#include "Fd.h"
#include "SnapshotFile.h"
#include "SnapshotLine.h"
#include "TemporaryName.h"
#include "WriteAll.h"

namespace kestrune {

namespace {

constexpr std::string_view kJournalMark = "#kestrune-apply 1";
constexpr std::string_view kUndoMark = "#kestrune-undo 1";
constexpr std::string_view kEndMark = "#end";

// A hook set through ExportHooks replaces fsync; otherwise the real call is made.
int Fsync(int fd) {
    return ExportHooks().fsync != nullptr ? ExportHooks().fsync(fd) : ::fsync(fd);
}

// The lines of `text`; nothing when its last line is not kEndMark (a record cut short).
std::optional<std::vector<std::string_view>> LinesOf(std::string_view text, std::string_view mark) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // A last piece with no newline means a cut write, so the whole text is refused:
        // "#kestrune-apply 1\npatch p\n#end" fails, while the same with a final newline does not.
        if (end == std::string_view::npos) return std::nullopt;
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    // At least the mark and #end are needed; both are then removed, leaving only the body lines.
    if (lines.size() < 2 || lines.front() != mark || lines.back() != kEndMark) return std::nullopt;
    lines.erase(lines.begin());
    lines.pop_back();
    return lines;
}

// A name as the snapshot file escapes it, so that any byte but NUL passes in one field.
std::string Escaped(std::string_view name) {
    std::string out;
    AppendEscapedName(out, name);
    return out;
}

std::optional<std::string> Unescaped(std::string_view raw) {
    std::string out;
    if (Unescape(raw, out)) return std::nullopt;
    return out;
}

}  // namespace

// The patch value is written raw and the backup name escaped; any phase but Placing is written as
// staging.
std::string FormatJournal(const TApplyJournal& journal) {
    std::string out(kJournalMark);
    out += "\npatch " + journal.patch + "\nbackup " + Escaped(journal.backup) + "\nforce " +
           (journal.force ? "1" : "0") + "\nphase " +
           (journal.phase == TApplyPhase::Placing ? "placing" : "staging") + "\n";
    out += kEndMark;
    out += "\n";
    return out;
}

std::optional<TApplyJournal> ParseJournal(std::string_view text) {
    const auto lines = LinesOf(text, kJournalMark);
    // Exactly four lines, in the order patch, backup, force, phase; any other count or order is
    // refused.
    if (!lines || lines->size() != 4) return std::nullopt;
    TApplyJournal journal;
    const auto value = [&](std::size_t i, std::string_view key) -> std::optional<std::string_view> {
        const std::string_view line = (*lines)[i];
        // The key must be followed by a space, and the value is everything after it.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ')
            return std::nullopt;
        return line.substr(key.size() + 1);
    };
    const auto patch = value(0, "patch");
    const auto backup = value(1, "backup");
    const auto force = value(2, "force");
    const auto phase = value(3, "phase");
    if (!patch || !backup || !force || !phase) return std::nullopt;
    const auto backupName = Unescaped(*backup);
    // force must be exactly 0 or 1, and phase one of its two words.
    if (!backupName || (*force != "0" && *force != "1") ||
        (*phase != "staging" && *phase != "placing"))
        return std::nullopt;
    journal.patch = *patch;
    journal.backup = *backupName;
    journal.force = *force == "1";
    journal.phase = *phase == "placing" ? TApplyPhase::Placing : TApplyPhase::Staging;
    return journal;
}

std::string FormatUndoRecord(const TUndoRecord& record) {
    std::string out(kUndoMark);
    out += "\npatch " + record.patch + "\nkept ";
    // One letter per kept entry, in order: k for Kept, n for New, s for Same.
    for (const TKept kept : record.kept)
        out += kept == TKept::Kept ? 'k' : kept == TKept::New ? 'n' : 's';
    out += "\n";
    for (const auto& [folder, time] : record.folderTimes) {
        out += "time ";
        AppendFileTime(out, time);
        out += " ";
        // The top folder, held as an empty name, is written as ".".
        AppendEscapedName(out, folder.empty() ? std::string_view(".") : folder);
        out += "\n";
    }
    out += kEndMark;
    out += "\n";
    return out;
}

std::optional<TUndoRecord> ParseUndoRecord(std::string_view text) {
    const auto lines = LinesOf(text, kUndoMark);
    // The patch and kept lines come first; every further line must be a time line.
    if (!lines || lines->size() < 2) return std::nullopt;
    TUndoRecord record;
    if (!(*lines)[0].starts_with("patch ") || !(*lines)[1].starts_with("kept "))
        return std::nullopt;
    record.patch = (*lines)[0].substr(6);
    // Any letter other than k, n or s refuses the whole record.
    for (const char c : (*lines)[1].substr(5)) {
        if (c == 'k') {
            record.kept.push_back(TKept::Kept);
        } else if (c == 'n') {
            record.kept.push_back(TKept::New);
        } else if (c == 's') {
            record.kept.push_back(TKept::Same);
        } else {
            return std::nullopt;
        }
    }
    for (std::size_t i = 2; i < lines->size(); ++i) {
        std::string_view line = (*lines)[i];
        if (!line.starts_with("time ")) return std::nullopt;
        line.remove_prefix(5);
        // The time ends at the first space, and everything after it is the escaped folder name.
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const auto time = ParseFileTime(line.substr(0, space));
        auto name = Unescaped(line.substr(space + 1));
        if (!time || !name) return std::nullopt;
        // "." maps back to the empty name of the top folder.
        if (*name == ".") name->clear();
        record.folderTimes.emplace_back(std::move(*name), *time);
    }
    return record;
}

TResult<void> WriteDurably(int folder, std::string_view name, std::string_view text) {
    std::string temporary;
    TFd file;
    // Tries up to 100 fresh temporary names; only EEXIST is retried.
    for (int attempt = 0; attempt < 100 && !file.Valid(); ++attempt) {
        temporary = TemporaryName(".kestrune-");
        file =
            TFd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file.Valid() && errno != EEXIST) return Errno(errno);
    }
    if (!file.Valid()) return Errno(EEXIST);
    const auto fail = [&](int error) -> TResult<void> {
        ::unlinkat(folder, temporary.c_str(), 0);
        return Errno(error);
    };
    if (TResult<void> written = WriteAll(file.Get(), text.data(), text.size()); !written)
        return fail(written.error().error);
    // The file is synced before the rename, so the final name never shows unsynced data.
    if (Fsync(file.Get()) != 0) return fail(errno);
    file.Reset();
    if (::renameat(folder, temporary.c_str(), folder, std::string(name).c_str()) != 0)
        return fail(errno);
    // Syncing the folder makes the rename durable; if this fails, the new record is already in
    // place but the error is still returned.
    if (Fsync(folder) != 0) return Errno(errno);
    return {};
}

TResult<std::string> ReadWhole(int folder, std::string_view name) {
    // O_NOFOLLOW refuses a link at the name and O_NONBLOCK keeps a FIFO from blocking the open;
    // fstat then refuses anything that is not a regular file with EINVAL.
    const TFd file(::openat(folder, std::string(name).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.Valid()) return Errno(errno);
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) return Errno(errno);
    if (!S_ISREG(st.st_mode)) return Errno(EINVAL);
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Errno(errno);
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace kestrune
