#pragma once

#include <QString>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Snapshot.h"

// The result list is text, and a file name need not be: a file system takes any bytes but "/" and
// NUL, and old archives and games name their files in a code page (cp1251, cp866, Latin-1). Such a
// name is shown as a Russian reader reads it, and the export maps its line back to the name's
// bytes.

// `name` as the window shows it: each "/"-separated part that is valid UTF-8 as it reads, each
// other part byte by byte in the Windows-1251 code page, which leaves only 0x98 undefined (shown
// as U+FFFD). A fixed table rather than Qt's decoder, which has that code page only where Qt was
// built with ICU.
QString NameReading(std::string_view name);

// The lines given to names that are not UTF-8, and the names behind them.
class TShownNames {
  public:
    // The line that shows `name` in the list, or nothing when no line can: its reading holds a
    // line break. A valid UTF-8 name is its own line. Any other name is shown by its reading,
    // unless that could be taken for another name: the name of an entry of `after` spelled
    // exactly so (for a line ending in "/", that of its folder), or a line given to another name
    // before. It is then shown with the bytes of its parts that are not UTF-8, backslashes
    // included, as octal escapes ("\317"), as a snapshot file writes them; and where even that is
    // taken (by a file named with those very escapes), not at all. The line given to a name that
    // is not UTF-8 is remembered.
    std::optional<QString> Show(const std::string& name, const kestrune::TSnapshot& after);

    // The name `line` of the list stands for: the name it was given to, while it still reads
    // exactly as it was shown; otherwise the line itself, as typed.
    std::string NameOf(const std::string& line) const;
    // NameOf of every line.
    std::vector<std::string> NamesOf(std::vector<std::string> lines) const;

    // Forgets every line given, for a new list.
    void Clear() { names_.clear(); }

  private:
    // True when `line` may stand for a name of `after`, or already stands for another name.
    bool Taken(const std::string& line, const kestrune::TSnapshot& after) const;

    std::unordered_map<std::string, std::string> names_;  // line, in UTF-8 -> the name's bytes
};
