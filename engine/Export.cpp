#include "Export.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "CopyFile.h"

namespace kestrune {

namespace {

enum class TFolderMade { Yes, No, EmptyName };

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates every missing folder along `folder`, outermost first. It counts as done at the file
// system's root and at an existing folder. Walking up a relative folder text whose first folder is
// missing reaches an empty name, which is the caller's error to raise.
TFolderMade ForceDirectories(std::string folder, int& error) {
    if (folder.empty()) return TFolderMade::EmptyName;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();  // "a//b" is "a/b"
    if (folder.empty() || IsFolder(folder)) return TFolderMade::Yes;
    const std::size_t slash = folder.rfind('/');
    const std::string parent =
        slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    if (parent == folder) return TFolderMade::Yes;
    if (const TFolderMade made = ForceDirectories(parent, error); made != TFolderMade::Yes) {
        return made;
    }
    if (mkdir(folder.c_str(), 0777) == 0 || (errno == EEXIST && IsFolder(folder))) {
        return TFolderMade::Yes;
    }
    error = errno;
    return TFolderMade::No;
}

// A ".." component could lead out of the source or the destination folder.
bool ClimbsOut(std::string_view line) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = line.find('/', start);
        const std::string_view part = line.substr(start, slash - start);
        if (part == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

}  // namespace

TExportOutcome ExportPatch(const std::string& sourceRoot, const std::string& destRoot,
                           const std::vector<std::string>& lines, const TExportTick& tick) {
    (void)tick;  // progress is reported once the copy runs in steps
    TExportOutcome outcome;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const auto fail = [&](TCopyFailure reason, int error) {
            outcome.failures.push_back({i, line, reason, error});
        };
        if (ClimbsOut(line)) {
            fail(TCopyFailure::Refused, 0);
            continue;
        }
        const std::string target = destRoot + "/" + line;
        int error = 0;
        switch (ForceDirectories(target.substr(0, target.rfind('/') + 1), error)) {
            case TFolderMade::EmptyName:
                outcome = TExportOutcome{};
                outcome.error = "Unable to create directory";
                return outcome;
            case TFolderMade::No:
                if (!line.empty()) fail(TCopyFailure::FolderNotCreated, error);
                continue;
            case TFolderMade::Yes:
                break;
        }
        // An empty line or one ending in "/" names a folder, which is now there.
        if (line.empty() || line.back() == '/') continue;
        if (const auto failed = CopyOneFile(sourceRoot + "/" + line, target)) {
            fail(failed->reason, failed->error);
        } else {
            ++outcome.copied;
        }
    }
    return outcome;
}

}  // namespace kestrune
