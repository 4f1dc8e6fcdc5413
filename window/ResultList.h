#pragma once

#include <QElapsedTimer>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class QPlainTextEdit;
class QTextDocument;
class TShownNames;

namespace kestrune {
class TSnapshot;
}

// Fills the result list with the names a comparison finds, in batches, while the comparison runs.
// A name that is valid UTF-8 is its own line; any other is shown by the line TShownNames gives it,
// which the export maps back to its bytes. A name that no line can show (it holds a line break)
// is kept out of the list, since the export would read it back as other names, and handed back by
// Unlistable() instead.
//
// The comparison ticks every 1000 entries, and every append makes the editor lay out and repaint
// once when events are next processed; at a tick, names are therefore only appended once enough
// time has passed since the last append or enough names wait, and all that is left at the end.
// The list still grows on screen several times a second, and no append is long.
class TResultListWriter {
  public:
    // The names found are those of `after`, which tells the lines of names that are not UTF-8
    // from the names of other files; `names` keeps those lines. Both must outlive the writer.
    TResultListWriter(QPlainTextEdit& memo, TShownNames& names, const kestrune::TSnapshot& after);

    // Appends the names of `found` not yet shown, if the last append is long enough ago. The
    // first name that is not UTF-8 has `after`'s index built, through after.BuildIndex(between):
    // a million entries take longer than the window may go without processing its events. False
    // when `between` answered false; that batch is then not appended.
    bool AppendAtTick(const std::vector<std::string>& found, const std::function<bool()>& between);
    // Appends every name of `found` not yet shown, in batches small enough to lay out quickly,
    // calling `between` after each batch but the last so the window can process its events, and
    // between the steps of `after`'s index as above. Stops early when `between` returns false;
    // returns whether every name is shown.
    bool AppendRest(const std::vector<std::string>& found, const std::function<bool()>& between);

    // Names put into the list so far.
    std::size_t Listed() const { return listed_; }
    // Names found that no line can show, in the order found.
    const std::vector<std::string>& Unlistable() const { return unlistable_; }

  private:
    // Appends at most kLargestBatch of the names not yet shown. False when `between` answered
    // false while `after`'s index was built; nothing of the batch is appended then.
    bool Append(const std::vector<std::string>& found, const std::function<bool()>& between);

    QPlainTextEdit& memo_;
    TShownNames& names_;
    const kestrune::TSnapshot& after_;
    std::size_t shown_ = 0;  // names of `found` handled
    std::size_t listed_ = 0;
    std::vector<std::string> unlistable_;
    QElapsedTimer sinceAppend_;
};

// The lines of the result list exactly as they stand on screen, edits included, nothing trimmed.
std::vector<std::string> ResultListLines(const QTextDocument& document);
