#include "SnapshotFile.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "NewFolders.h"
#include "OutputFile.h"
#include "SnapshotLine.h"
#include "Ticker.h"
#include "WriteAll.h"

namespace kestrune {

namespace {

// Output through a buffer of about 1 MiB; the first write error is kept and ends the writing.
class TOutput {
  public:
    explicit TOutput(int fd) : fd_(fd) { buffer_.reserve(kSize + 4096); }

    std::string& Buffer() { return buffer_; }

    bool FlushIfFull() { return buffer_.size() < kSize || Flush(); }

    bool Flush() {
        if (error_ == 0) error_ = ErrorOf(WriteAll(fd_, buffer_.data(), buffer_.size()));
        buffer_.clear();
        return error_ == 0;
    }

    int Error() const { return error_; }

  private:
    static constexpr std::size_t kSize = std::size_t{1} << 20;
    int fd_;
    int error_ = 0;
    std::string buffer_;
};

}  // namespace

TSnapshotWriteOutcome WriteSnapshotFile(int fd, const TSnapshot& snapshot,
                                        const TProgressTick& tick) {
    TSnapshotWriteOutcome outcome;
    TOutput output(fd);
    std::string& out = output.Buffer();
    out.append(kFirstLine).push_back('\n');
    out.append(kMarkLine).push_back('\n');
    if (!snapshot.Tree().empty()) {
        out.append(kTreePrefix);
        AppendEscapedName(out, snapshot.Tree());
        out.push_back('\n');
    }
    out.append(". type=dir\n");

    std::string_view folderPath;  // the folder the previous line is in or stands for, no "/"
    TTicker ticker(tick);
    for (std::size_t i = 0; i < snapshot.Count(); ++i) {
        if (!ticker.Entry()) {
            outcome.stopped = true;
            return outcome;
        }
        const std::string_view name = snapshot.Name(i);
        const bool isFolder = snapshot.IsFolder(i);
        const std::string_view folder = FolderPart(name);
        if (folder != folderPath) {
            // A line for each folder on the way that the previous line's path does not share:
            // in walk order, a folder's entries and subfolders follow it without a break, so this
            // only writes folders that the snapshot itself does not hold.
            ForEachNewFolder(folder, folderPath, [&](std::string_view path) {
                out.append("./");
                AppendEscapedName(out, path);
                out.append(" type=dir\n");
            });
            folderPath = folder;
        }
        if (isFolder) {
            out.append("./");
            AppendEscapedName(out, name);
            out.append(" type=dir\n");
            folderPath = name;
            if (!output.FlushIfFull()) break;
            continue;
        }
        const TEntryDetail& detail = snapshot.DetailOf(i);
        const char* type = TypeName(static_cast<mode_t>(detail.mode));
        if (type == nullptr) continue;
        out.append("./");
        AppendEscapedName(out, name);
        out.append(" type=").append(type).append(" time=");
        AppendFileTime(out, detail.lastWrite);
        if (S_ISREG(detail.mode) && detail.size != TEntryDetail::kSizeUnknown) {
            out.append(" size=");
            AppendNumber(out, static_cast<unsigned long long>(detail.size));
        }
        if (const std::string* target = snapshot.LinkTargetOf(i)) {
            out.append(" link=");
            AppendEscapedName(out, *target);
        }
        if (const TDigest* digest = snapshot.DigestOf(i)) {
            out.append(" sha256digest=").append(FormatDigest(*digest));
        }
        out.push_back('\n');
        ++outcome.written;
        if (!output.FlushIfFull()) break;
    }
    if (output.Error() == 0) {
        out.append(kEndPrefix);
        AppendNumber(out, outcome.written);
        out.push_back('\n');
        output.Flush();
    }
    outcome.error = output.Error();
    return outcome;
}

TSnapshotSaveOutcome SaveSnapshotFile(const std::string& path, const TSnapshot& snapshot,
                                      const TProgressTick& tick) {
    TSnapshotSaveOutcome outcome;
    TOutputFile output;
    if (const TResult<void> opened = output.Open(path); !opened) {
        outcome.error = opened.error().error;
        return outcome;
    }
    const TSnapshotWriteOutcome written = WriteSnapshotFile(output.Descriptor(), snapshot, tick);
    outcome.stopped = written.stopped;
    outcome.error = written.error;
    if (outcome.stopped || outcome.error != 0) return outcome;
    if (const TResult<void> committed = output.Commit(); !committed)
        outcome.error = committed.error().error;
    return outcome;
}

std::string SnapshotTreeOf(const std::string& root) {
    std::error_code error;
    std::string tree = std::filesystem::absolute(root, error).lexically_normal().string();
    if (error) tree = root;
    while (tree.size() > 1 && tree.back() == '/') tree.pop_back();
    return tree;
}

}  // namespace kestrune
