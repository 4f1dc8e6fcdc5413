#include "OutputFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ParentFolder.h"

namespace kestrune::cli {

TOutputFile::~TOutputFile() {
    if (!temporary_.empty()) {
        file_.Reset();
        unlink(temporary_.c_str());
    }
}

namespace {

// A target written straight to rather than replaced: one that is there and is no file.
bool IsWrittenStraight(const struct stat& st) {
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// The file a path names, through its links where they lead somewhere; the path itself otherwise.
std::string ThroughLinks(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string target(resolved);
    free(resolved);
    return target;
}

}  // namespace

TResult<void> TOutputFile::CheckPlace(const std::string& path) {
    if (path.empty() || path.back() == '/') return Errno(EISDIR);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Errno(EISDIR);
        if (IsWrittenStraight(st)) {
            if (access(path.c_str(), W_OK) != 0) return Errno(errno);
            return {};
        }
    }
    const std::string folder = ParentFolder(ThroughLinks(path));
    if (stat(folder.c_str(), &st) != 0) return Errno(errno);
    if (!S_ISDIR(st.st_mode)) return Errno(ENOTDIR);
    if (access(folder.c_str(), W_OK | X_OK) != 0) return Errno(errno);
    return {};
}

TResult<void> TOutputFile::Open(const std::optional<std::string>& path) {
    if (!path) return {};
    if (TResult<void> place = CheckPlace(*path); !place) return place;
    struct stat st;
    if (stat(path->c_str(), &st) == 0 && IsWrittenStraight(st)) {
        file_ = TFd(open(path->c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
        if (!file_.Valid()) return Errno(errno);
        direct_ = true;
        return {};
    }
    target_ = ThroughLinks(*path);
    const std::size_t slash = target_.rfind('/');
    std::string pattern = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    pattern.append(".").append(target_.substr(slash + 1)).append(".kestrune-XXXXXX");
    file_ = TFd(mkostemp(pattern.data(), O_CLOEXEC));
    if (!file_.Valid()) return Errno(errno);
    temporary_ = pattern;
    // As an ordinary new file would be, not the temporary's 0600.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(file_.Get(), 0666 & ~mask);
    return {};
}

TResult<void> TOutputFile::Commit() {
    if (direct_) {
        direct_ = false;
        if (close(file_.Release()) != 0) return Errno(errno);
        return {};
    }
    if (temporary_.empty()) return {};
    int error = 0;
    if (fsync(file_.Get()) != 0) error = errno;
    // Closed by hand: a close can report a failed write that fsync did not.
    if (close(file_.Release()) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary_.c_str(), target_.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temporary_.c_str());
    } else {
        // The rename itself survives a crash once the folder is on disk too.
        const TFd folder(open(ParentFolder(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.Valid()) fsync(folder.Get());
    }
    temporary_.clear();
    if (error != 0) return Errno(error);
    return {};
}

}  // namespace kestrune::cli
