#include "CopyFile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

namespace kestrune {

namespace {

// Closes a descriptor on every way out.
class TFd {
  public:
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd() {
        if (fd_ >= 0) close(fd_);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

bool IsWriteError(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS ||
           error == EPERM || error == EACCES;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Moves the data from `in` to `out`: a reflink clone where the file system has one, else
// copy_file_range, else plain reads and writes. Returns 0 or the errno of the failure, with
// `readFailed` telling which side failed.
int CopyData(int in, int out, off_t size, bool& readFailed) {
    readFailed = false;
    if (size == 0) return 0;
    if (ioctl(out, FICLONE, in) == 0) return 0;

    off_t done = 0;
    bool rangeWorks = true;
    while (rangeWorks && done < size) {
        const ssize_t n =
            copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(size - done), 0);
        if (n > 0) {
            done += n;
        } else if (n == 0) {
            break;  // the source got shorter; the copy holds what there was
        } else if (errno == EINTR) {
            continue;
        } else if (done == 0 &&
                   (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
            rangeWorks = false;
        } else {
            readFailed = !IsWriteError(errno);
            return errno;
        }
    }
    if (rangeWorks) return 0;

    std::vector<char> buffer(1 << 17);
    for (;;) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            readFailed = true;
            return errno;
        }
        for (ssize_t put = 0; put < n;) {
            const ssize_t w = write(out, buffer.data() + put, static_cast<std::size_t>(n - put));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            put += w;
        }
    }
}

// Makes a fresh temporary file beside `target`, returning its descriptor (or -1) and name.
int MakeTemporary(const std::string& target, std::string& name) {
    name = FolderOf(target) + ".kestrune-XXXXXX";
    return mkostemp(name.data(), O_CLOEXEC);
}

std::optional<TCopyError> CopyLink(const std::string& source, const std::string& target,
                                   const struct stat& st) {
    std::vector<char> linkTarget(static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
        const ssize_t n = readlink(source.c_str(), linkTarget.data(), linkTarget.size());
        if (n < 0) return TCopyError{TCopyFailure::Unreadable, errno};
        if (static_cast<std::size_t>(n) < linkTarget.size()) {
            linkTarget.resize(static_cast<std::size_t>(n));
            break;
        }
        linkTarget.resize(linkTarget.size() * 2);  // the link grew since it was looked at
    }
    linkTarget.push_back('\0');

    // symlink() cannot take a mkstemp name, so try a few fresh names until one is free.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary;
        const int fd = MakeTemporary(target, temporary);
        if (fd < 0) return TCopyError{TCopyFailure::NotWritable, errno};
        close(fd);
        unlink(temporary.c_str());
        if (symlink(linkTarget.data(), temporary.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return TCopyError{TCopyFailure::NotWritable, errno};
        }
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        utimensat(AT_FDCWD, temporary.c_str(), times, AT_SYMLINK_NOFOLLOW);
        if (rename(temporary.c_str(), target.c_str()) != 0) {
            const int error = errno;
            unlink(temporary.c_str());
            return TCopyError{TCopyFailure::NotWritable, error};
        }
        return std::nullopt;
    }
    return TCopyError{TCopyFailure::NotWritable, EEXIST};
}

}  // namespace

std::optional<TCopyError> CopyOneFile(const std::string& source, const std::string& target) {
    struct stat st;
    if (lstat(source.c_str(), &st) != 0) {
        const int error = errno;
        const bool missing = error == ENOENT || error == ENOTDIR;
        return TCopyError{missing ? TCopyFailure::MissingSource : TCopyFailure::Unreadable, error};
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        return TCopyError{TCopyFailure::NotRegularFile, 0};
    }

    struct stat existing;
    if (lstat(target.c_str(), &existing) == 0) {
        if (S_ISREG(existing.st_mode) && (existing.st_mode & 0222) == 0) {
            return TCopyError{TCopyFailure::ReadOnlyKept, 0};
        }
        if (S_ISDIR(existing.st_mode)) return TCopyError{TCopyFailure::NotWritable, EISDIR};
    }

    if (S_ISLNK(st.st_mode)) return CopyLink(source, target, st);

    // O_NONBLOCK: should the source have been swapped for a FIFO since lstat, opening it must not
    // wait for a writer; fstat below refuses it.
    TFd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) {
        const int error = errno;
        return TCopyError{error == ENOENT ? TCopyFailure::MissingSource : TCopyFailure::Unreadable,
                          error};
    }
    if (fstat(in.get(), &st) != 0) return TCopyError{TCopyFailure::Unreadable, errno};
    if (!S_ISREG(st.st_mode)) return TCopyError{TCopyFailure::NotRegularFile, 0};

    std::string temporary;
    TFd out(MakeTemporary(target, temporary));
    if (out.get() < 0) return TCopyError{TCopyFailure::NotWritable, errno};

    const auto fail = [&](TCopyFailure reason, int error) {
        unlink(temporary.c_str());
        return TCopyError{reason, error};
    };

    bool readFailed = false;
    if (const int error = CopyData(in.get(), out.get(), st.st_size, readFailed); error != 0) {
        return fail(readFailed ? TCopyFailure::Unreadable : TCopyFailure::NotWritable, error);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (fchmod(out.get(), st.st_mode & 07777) != 0 || futimens(out.get(), times) != 0) {
        return fail(TCopyFailure::NotWritable, errno);
    }
    // A failing close can be the first report of a failed write.
    if (close(out.release()) != 0) return fail(TCopyFailure::NotWritable, errno);
    if (rename(temporary.c_str(), target.c_str()) != 0)
        return fail(TCopyFailure::NotWritable, errno);
    return std::nullopt;
}

}  // namespace kestrune
