#include "ResultList.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <optional>

#include "Compare.h"
#include "ShownNames.h"
#include "Snapshot.h"

namespace {

// Often enough for the list to be seen growing, rarely enough that repainting costs little.
constexpr qint64 kAppendIntervalMs = 100;
// A batch laid out in one go keeps the window from processing events; this many names take a few
// tens of milliseconds, within the 50 ms a window may go without them.
constexpr std::size_t kLargestBatch = 5000;

}  // namespace

TResultListWriter::TResultListWriter(QPlainTextEdit& memo, TShownNames& names,
                                     const kestrune::TSnapshot& after)
    : memo_(memo), names_(names), after_(after) {
    sinceAppend_.start();
}

bool TResultListWriter::AppendAtTick(const std::vector<std::string>& found,
                                     const std::function<bool()>& between) {
    if (sinceAppend_.elapsed() >= kAppendIntervalMs || found.size() - shown_ >= kLargestBatch) {
        return Append(found, between);
    }
    return true;
}

bool TResultListWriter::AppendRest(const std::vector<std::string>& found,
                                   const std::function<bool()>& between) {
    for (;;) {
        if (!Append(found, between)) return false;
        if (shown_ == found.size()) return true;
        if (!between()) return false;
    }
}

bool TResultListWriter::Append(const std::vector<std::string>& found,
                               const std::function<bool()>& between) {
    sinceAppend_.restart();
    if (shown_ == found.size()) return true;
    const std::size_t unlistable = unlistable_.size();
    const std::size_t end = std::min(found.size(), shown_ + kLargestBatch);
    QString batch;
    std::size_t inBatch = 0;
    for (std::size_t i = shown_; i < end; ++i) {
        // Nearly every name is UTF-8, and is its own line.
        const bool asItReads = kestrune::CanStandAsLine(found[i]);
        // The line is told apart from the names of `after` through its index.
        if (!asItReads && !after_.BuildIndex(between)) {
            unlistable_.resize(unlistable);
            return false;
        }
        const std::optional<QString> shown =
            asItReads ? std::nullopt : names_.Show(found[i], after_);
        if (!asItReads && !shown) {
            unlistable_.push_back(found[i]);
            continue;
        }
        if (inBatch++ > 0) batch += QLatin1Char('\n');
        batch += asItReads ? QString::fromStdString(found[i]) : *shown;
    }
    shown_ = end;
    if (inBatch == 0) return true;
    listed_ += inBatch;
    // Filling the list is not an edit the user could want to undo, and an undo record of a
    // million names would only hold memory.
    QTextDocument& document = *memo_.document();
    const bool undo = document.isUndoRedoEnabled();
    document.setUndoRedoEnabled(false);
    memo_.appendPlainText(batch);
    document.setUndoRedoEnabled(undo);
    return true;
}

// Read block by block: toPlainText() would turn non-breaking spaces into plain ones. A line
// separator typed inside a block (Shift+Enter) breaks the line on screen, so it breaks it here too.
// A last empty block only ends the last line.
std::vector<std::string> ResultListLines(const QTextDocument& document) {
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(document.blockCount()));
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (const QString& line : block.text().split(QChar::LineSeparator)) {
            lines.push_back(line.toStdString());
        }
    }
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}
