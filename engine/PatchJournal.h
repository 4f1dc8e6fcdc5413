#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Result.h"

namespace kestrune {

// The two small records that let an apply be stopped at any point and then finished or undone:
// the journal in the apply's work folder (DIR/.kestrune-apply/journal), and the undo record in the
// backup (BACKUP/.kestrune-undo, beside the manifest's copy, BACKUP/.kestrune-patch). Both are
// text, written whole through a temporary and a rename, and synced with their folder.

constexpr std::string_view kJournalName = "journal";
constexpr std::string_view kUndoRecordName = ".kestrune-undo";

// How far an apply got: its files staged (and the backup under way), or the backup complete and
// synced, so that files are being put in place.
enum class TApplyPhase { Staging, Placing };

struct TApplyJournal {
    std::string patch;   // the SHA-256 digest of the manifest's text, in hexadecimal
    std::string backup;  // the backup folder, as the apply named it
    bool force = false;  // the checks were overridden: a second run overrides them too
    TApplyPhase phase = TApplyPhase::Staging;
};

std::string FormatJournal(const TApplyJournal& journal);
// Nothing when `text` is not a whole journal.
std::optional<TApplyJournal> ParseJournal(std::string_view text);

// What the backup holds for each path of the manifest, in its order.
enum class TKept {
    Kept,  // what stood there before is in the backup at the same relative place
    New,   // nothing stood there: undo removes what the patch put there
    Same,  // it held the patch's state already and was left alone
};

struct TUndoRecord {
    std::string patch;        // as in the journal
    std::vector<TKept> kept;  // one per manifest entry
    // The last-write times of the folders the apply changed entries in, as they were before it,
    // which undo sets back; "" is the top folder.
    std::vector<std::pair<std::string, std::timespec>> folderTimes;
};

std::string FormatUndoRecord(const TUndoRecord& record);
std::optional<TUndoRecord> ParseUndoRecord(std::string_view text);

// Writes `text` as the file `name` in the open folder `folder`, whole or not at all: a temporary
// beside it, synced, renamed over it, the folder synced.
TResult<void> WriteDurably(int folder, std::string_view name, std::string_view text);

// The whole file `name` in the open folder `folder`, not through a link.
TResult<std::string> ReadWhole(int folder, std::string_view name);

}  // namespace kestrune
