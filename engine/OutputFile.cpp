#include "OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ExportHooks.h"
#include "ParentFolder.h"
#include "TemporaryName.h"

namespace kestrune {

TOutputFile::~TOutputFile() {
    if (!temporary_.empty()) {
        file_.Reset();
        unlink(temporary_.c_str());
    }
}

namespace {

int Sync(int fd) {
    const auto seam = ExportHooks().fsync;
    return seam != nullptr ? seam(fd) : fsync(fd);
}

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
    const std::string prefix =
        (slash == std::string::npos ? std::string() : target_.substr(0, slash + 1)) + "." +
        target_.substr(slash + 1) + ".kestrune-";
    // Made with open() rather than mkostemp(), so that the file gets the mode of an ordinary new
    // file, the umask applied by the system: reading the umask would mean setting it, which races
    // with other threads that create files.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = TemporaryName(prefix);
        file_ = TFd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file_.Valid()) {
            temporary_ = name;
            return {};
        }
        if (errno != EEXIST) return Errno(errno);
    }
    return Errno(EEXIST);
}

TResult<void> TOutputFile::Commit() {
    if (direct_) {
        direct_ = false;
        if (close(file_.Release()) != 0) return Errno(errno);
        return {};
    }
    if (temporary_.empty()) return {};
    int error = 0;
    if (Sync(file_.Get()) != 0) error = errno;
    // Closed by hand: a close can report a failed write that fsync did not.
    if (close(file_.Release()) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary_.c_str(), target_.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temporary_.c_str());
    } else {
        // The rename itself survives a crash once the folder is on disk too: until then the file
        // is not reported written, though it stands in place.
        const TFd folder(open(ParentFolder(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.Valid() && Sync(folder.Get()) != 0) error = errno;
    }
    temporary_.clear();
    if (error != 0) return Errno(error);
    return {};
}

}  // namespace kestrune
