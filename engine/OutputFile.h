#pragma once

#include <optional>
#include <string>

#include "Fd.h"
#include "Result.h"

namespace kestrune {

// Where a command or the window writes a result: standard output, or a file that appears whole or
// not at all.
// A file is written to a temporary file beside it, which Commit flushes to disk and renames over
// the target; until then the target is untouched, and the temporary is removed when the object
// goes without a commit (a failure, Ctrl+C). A symbolic link to a file is written through: the
// temporary goes beside the file it names, and the link stays. A target that is there and is
// neither a file nor a folder (/dev/null, a FIFO, a terminal) is written straight to, as a shell's
// ">" would: renaming over it would put a file in its place.
class TOutputFile {
  public:
    TOutputFile() = default;
    ~TOutputFile();
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    // Whether a file could be created at `path`: its folder is there and can be written. Checked
    // before the work so that it fails early; creating the temporary waits for Open, so that a
    // walk of the folder the file goes to does not meet it.
    static TResult<void> CheckPlace(const std::string& path);

    // Opens the temporary beside `path`, or standard output when there is no path.
    TResult<void> Open(const std::optional<std::string>& path);

    int Descriptor() const { return file_.Valid() ? file_.Get() : STDOUT_FILENO; }

    // Makes the file whole and in place. Fails when any step fails, the sync of the folder after
    // the rename included: the file then stands in place but may not survive a crash.
    TResult<void> Commit();

  private:
    TFd file_;  // the temporary; none while the result goes to standard output
    std::string target_;
    std::string temporary_;
    bool direct_ = false;  // file_ is the target itself, not a temporary
};

}  // namespace kestrune
