#include "CopyFile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ExportHooks.h"
#include "TemporaryName.h"
#include "WriteAll.h"

namespace kestrune {

namespace {

using TClock = std::chrono::steady_clock;

// The pieces a copy moves at a time: sized so that one takes about kPieceTime, which keeps the
// progress ticks coming on slow and fast disks alike.
constexpr off_t kFirstPiece = 2 << 20;
constexpr off_t kSmallestPiece = 1 << 20;
constexpr off_t kLargestPiece = 8 << 20;
constexpr auto kPieceTime = std::chrono::milliseconds(4);
// The plain read and write fallback's buffer.
constexpr std::size_t kBufferSize = 1 << 20;

bool IsWriteError(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS ||
           error == EPERM || error == EACCES;
}

ssize_t CopyRange(int in, off_t* inOffset, int out, off_t* outOffset, std::size_t length) {
    if (const auto seam = ExportHooks().copyRange)
        return seam(in, inOffset, out, outOffset, length, 0);
    return ::copy_file_range(in, inOffset, out, outOffset, length, 0);
}

int SetLinkTimes(int folder, const char* name, const struct timespec times[2]) {
    if (const auto seam = ExportHooks().linkTimes) return seam(folder, name, times);
    return ::utimensat(folder, name, times, AT_SYMLINK_NOFOLLOW);
}

// The temporary names of copies: ".kestrune-" and six random letters or digits.
constexpr std::string_view kTemporaryPrefix = ".kestrune-";

// Cleared once an unnamed file could not be given a name, or cannot be made here at all: the
// copies that follow are written under a temporary name from the start.
std::atomic<bool> gUnnamedFilesWork{true};

// The answers of a kernel or a file system without unnamed files (EISDIR: one older than them).
bool NoUnnamedFiles(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// An unnamed file in the folder `folder` (O_TMPFILE), open for writing, made with the permission
// bits `mode` (less the umask, or as the folder's default ACL has them): no one can open it by a
// name while it has none, and made with its copy's bits it mostly needs no fchmod. None, with errno
// set, where it cannot be made; NoUnnamedFiles(errno) where there are none to make, or where they
// could not be given a name later: without /proc, only a privileged process can name one.
TFd OpenUnnamed(int folder, mode_t mode) {
    static const bool canName = ::access("/proc/self/fd", F_OK) == 0 || ::geteuid() == 0;
    if (!canName || !gUnnamedFilesWork.load(std::memory_order_relaxed) ||
        ExportHooks().namedTemporaries) {
        errno = EOPNOTSUPP;
        return TFd();
    }
    TFd file(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!file.Valid() && NoUnnamedFiles(errno))
        gUnnamedFilesWork.store(false, std::memory_order_relaxed);
    return file;
}

// Cleared once linkat has refused to name a file by its descriptor alone, which takes a privilege
// before Linux 6.10; from then on files are named through /proc.
std::atomic<bool> gNamedByDescriptor{true};

// Gives the unnamed file `fd` the name `name` in `folder`: by the descriptor itself where this
// process may, else through /proc, which any owner of the descriptor may use.
TResult<void> NameUnnamed(int fd, int folder, const std::string& name) {
    if (gNamedByDescriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return {};
        if (errno != ENOENT && errno != EPERM) return Errno(errno);
        gNamedByDescriptor.store(false, std::memory_order_relaxed);
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    return Errno(errno);
}

// Where the data copy ended.
enum class TSpanEnd { Done, SourceShorter, Failed, Abandoned };

// How the copy of one piece went: its bytes were copied (none at the source's end, or where the
// file system stops), it failed, or copy_file_range cannot copy between these two files at all.
enum class TPieceEnd { Copied, Failed, NoRangeCopy };

struct TPiece {
    TPieceEnd end;
    ssize_t bytes = 0;
};

// Moves the data of one file, piece by piece, telling the pulse after each piece.
class TDataCopy {
  public:
    // Holds `pulse` by reference, for as long as it copies: a temporary would be gone by then.
    // `startWriteBack`: each piece's write-back is started as soon as it is written, which keeps
    // the device busy while a large file is still being copied.
    TDataCopy(int in, int out, const TCopyPulse& pulse, bool startWriteBack)
        : in_(in), out_(out), pulse_(pulse), startWriteBack_(startWriteBack) {}
    TDataCopy(int in, int out, const TCopyPulse&& pulse, bool startWriteBack) = delete;

    // Copies bytes [from, to) of the source to the same place in the target. At SourceShorter,
    // `at` is where the source now ends.
    TSpanEnd CopySpan(off_t from, off_t to, off_t& at) {
        at = from;
        while (at < to) {
            const auto start = TClock::now();
            const std::size_t piece = static_cast<std::size_t>(std::min(to - at, piece_));
            const TPiece copied = rangeWorks_ ? CopyByRange(at, piece) : CopyByReading(at, piece);
            if (copied.end == TPieceEnd::NoRangeCopy) continue;  // read and write instead
            if (copied.end == TPieceEnd::Failed) return TSpanEnd::Failed;
            const ssize_t n = copied.bytes;
            if (n == 0) {
                // The source ended early, or copy_file_range will copy no more of it.
                struct stat st;
                if (::fstat(in_, &st) != 0) return Fail(errno, true);
                if (st.st_size <= at) return TSpanEnd::SourceShorter;
                if (!rangeWorks_) return TSpanEnd::SourceShorter;
                rangeWorks_ = false;
                continue;
            }
            if (startWriteBack_) ::sync_file_range(out_, at, n, SYNC_FILE_RANGE_WRITE);
            at += n;
            end_ = std::max(end_, at);
            Resize(n, TClock::now() - start);
            if (pulse_ && !pulse_(static_cast<std::uint64_t>(at))) return TSpanEnd::Abandoned;
        }
        return TSpanEnd::Done;
    }

    // The end of the data written so far.
    off_t Written() const { return end_; }
    int Error() const { return error_; }
    bool ReadFailed() const { return readFailed_; }

  private:
    TSpanEnd Fail(int error, bool reading) {
        error_ = error;
        readFailed_ = reading;
        return TSpanEnd::Failed;
    }

    TPiece CopyByRange(off_t at, std::size_t piece) {
        for (;;) {
            off_t inOffset = at, outOffset = at;
            const ssize_t n = CopyRange(in_, &inOffset, out_, &outOffset, piece);
            if (n >= 0) return {TPieceEnd::Copied, n};
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                errno == EBADF) {
                rangeWorks_ = false;
                return {TPieceEnd::NoRangeCopy};
            }
            Fail(errno, !IsWriteError(errno));
            return {TPieceEnd::Failed};
        }
    }

    TPiece CopyByReading(off_t at, std::size_t piece) {
        buffer_.resize(kBufferSize);
        const std::size_t want = std::min(piece, buffer_.size());
        ssize_t n;
        do {
            n = ::pread(in_, buffer_.data(), want, at);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            Fail(errno, true);
            return {TPieceEnd::Failed};
        }
        if (const int error =
                ErrorOf(WriteAll(out_, buffer_.data(), static_cast<std::size_t>(n), at))) {
            Fail(error, false);
            return {TPieceEnd::Failed};
        }
        return {TPieceEnd::Copied, n};
    }

    void Resize(ssize_t bytes, TClock::duration took) {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
        if (bytes < static_cast<ssize_t>(piece_)) return;  // a short piece says nothing of speed
        const auto target = std::chrono::microseconds(kPieceTime).count();
        const off_t next =
            micros <= 0 ? kLargestPiece : static_cast<off_t>(bytes) * target / micros;
        piece_ = std::clamp(next / kSmallestPiece * kSmallestPiece, kSmallestPiece, kLargestPiece);
    }

    int in_, out_;
    const TCopyPulse& pulse_;
    bool startWriteBack_;
    off_t piece_ = kFirstPiece;
    off_t end_ = 0;
    bool rangeWorks_ = true;
    int error_ = 0;
    bool readFailed_ = false;
    std::vector<char> buffer_;
};

static_assert(!std::is_constructible_v<TDataCopy, int, int, TCopyPulse, bool>,
              "a data copy must not be handed a pulse that goes before it does");

// Files below this size have their data written out with the batch's sync alone: starting each
// one's write-back on its own costs a call and a request of its own for every small file.
constexpr off_t kStartWriteBackBytes = kSmallestPiece;

// The device of a source whose files could not be cloned (FICLONE refused: no reflinks there, or
// the target on another file system), plus one; 0 while none was. Its later copies go straight to
// copy_file_range, which clones by itself where it can.
std::atomic<std::uint64_t> gNoCloneFrom{0};

bool CloneRefused(int error) {
    return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL ||
           error == EBADF || error == ENOSYS;
}

// Copies the data of `in` (as `st` measured it when it was opened, `size` its bytes) to `out`: a
// reflink clone where the file system has one, else each data segment between the holes. Sets
// `size` to the copy's size.
TSpanEnd CopyData(int in, int out, const struct stat& st, off_t& size, const TCopyPulse& pulse,
                  TCopyError& error) {
    if (size == 0) return TSpanEnd::Done;
    const std::uint64_t device = static_cast<std::uint64_t>(st.st_dev) + 1;
    if (gNoCloneFrom.load(std::memory_order_relaxed) != device) {
        if (::ioctl(out, FICLONE, in) == 0) return TSpanEnd::Done;
        if (CloneRefused(errno)) gNoCloneFrom.store(device, std::memory_order_relaxed);
    }

    TDataCopy copy(in, out, pulse, size >= kStartWriteBackBytes);
    // A file with a block for every byte has no holes to look for (as cp reasons): its data is
    // one span, and a source cut short during it shows as an early end.
    if (static_cast<off_t>(st.st_blocks) * 512 >= size) {
        off_t reached = 0;
        const TSpanEnd how = copy.CopySpan(0, size, reached);
        if (how == TSpanEnd::SourceShorter) {
            size = reached;
            if (copy.Written() != reached && ::ftruncate(out, reached) != 0) {
                error = {TCopyFailure::NotWritable, errno};
                return TSpanEnd::Failed;
            }
        } else if (how != TSpanEnd::Done) {
            error = {copy.ReadFailed() ? TCopyFailure::Unreadable : TCopyFailure::NotWritable,
                     copy.Error()};
            return how;
        }
        return TSpanEnd::Done;
    }

    off_t end = size;
    for (off_t at = 0; at < end;) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        off_t hole = end;
        if (data < 0) {
            if (errno == ENXIO) break;  // nothing but a hole from here on
            data = at;                  // the file system does not tell holes apart
        } else {
            hole = ::lseek(in, data, SEEK_HOLE);
            if (hole < 0 || hole > end) hole = end;
        }
        if (data >= end) break;
        off_t reached = data;
        const TSpanEnd how = copy.CopySpan(data, hole, reached);
        if (how == TSpanEnd::SourceShorter) {
            end = reached;
            break;
        }
        if (how != TSpanEnd::Done) {
            error = {copy.ReadFailed() ? TCopyFailure::Unreadable : TCopyFailure::NotWritable,
                     copy.Error()};
            return how;
        }
        at = hole;
    }
    // A source cut short behind the last data segment is copied as it now is.
    struct stat now;
    if (::fstat(in, &now) == 0 && now.st_size < end) end = now.st_size;
    size = end;
    if (copy.Written() != end && ::ftruncate(out, end) != 0) {
        error = {TCopyFailure::NotWritable, errno};
        return TSpanEnd::Failed;
    }
    return TSpanEnd::Done;
}

// Whether this process runs as root, asked once: a process that gives root up later only tries
// an fchown that fails, and KeepOwner then looks at the copy as for anyone else.
bool RunsAsRoot() {
    static const bool root = ::geteuid() == 0;
    return root;
}

bool SameOwner(const struct stat& a, const struct stat& b) {
    return a.st_uid == b.st_uid && a.st_gid == b.st_gid;
}

// Gives the copy open as `fd`, which `copy` measured as it was made, the owner and group of
// `source` where this process may (as root, as cp -a and tar do). True when the copy now has them,
// whoever made it: only then may it keep a set-user-ID or set-group-ID bit, or it would be set-id
// to someone else. A copy made with them already (as root, of a file of root's) is left as it is:
// a change of owner to the same one still rewrites the inode.
bool KeepOwner(int fd, const struct stat& source, const struct stat& copy) {
    if (SameOwner(copy, source)) return true;
    return RunsAsRoot() && ::fchown(fd, source.st_uid, source.st_gid) == 0;
}

TStaged Failed(TCopyFailure reason, int error) {
    return TCopyError{reason, error};
}

TStaged StageLink(int source, const std::string& name, const TTargetFolder& folder,
                  const struct stat& st) {
    const int target = folder->Get();
    std::vector<char> linkTarget(static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
        const ssize_t n = ::readlinkat(source, name.c_str(), linkTarget.data(), linkTarget.size());
        if (n < 0) return Failed(TCopyFailure::Unreadable, errno);
        if (static_cast<std::size_t>(n) < linkTarget.size()) {
            linkTarget.resize(static_cast<std::size_t>(n));
            break;
        }
        linkTarget.resize(linkTarget.size() * 2);  // the link grew since it was looked at
    }
    linkTarget.push_back('\0');

    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = TemporaryName(kTemporaryPrefix);
        if (::symlinkat(linkTarget.data(), target, temporary.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return Failed(TCopyFailure::NotWritable, errno);
        }
        TStaged staged(std::in_place_type<TStagedCopy>, folder, temporary, name, TFd());
        // As root a link keeps its owner and group too; it has no set-id bits to lose.
        if (RunsAsRoot())
            ::fchownat(target, temporary.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
        // A link whose time cannot be kept fails as a file would; the staged copy removes it.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (SetLinkTimes(target, temporary.c_str(), times) != 0)
            return Failed(TCopyFailure::NotWritable, errno);
        return staged;
    }
    return Failed(TCopyFailure::NotWritable, EEXIST);
}

}  // namespace

TStagedCopy::TStagedCopy(TTargetFolder folder, std::string temporary, std::string target, TFd file)
    : folder_(std::move(folder)),
      temporary_(std::move(temporary)),
      target_(std::move(target)),
      file_(std::move(file)) {}

TStagedCopy::TStagedCopy(TStagedCopy&& other) noexcept
    : folder_(std::move(other.folder_)),
      temporary_(std::move(other.temporary_)),
      target_(std::move(other.target_)),
      file_(std::move(other.file_)),
      placed_(std::exchange(other.placed_, true)),
      dataWritten_(other.dataWritten_) {}

TStagedCopy::~TStagedCopy() {
    if (!placed_ && folder_ && !temporary_.empty())
        ::unlinkat(folder_->Get(), temporary_.c_str(), 0);
}

TResult<void> TStagedCopy::WaitForData() {
    if (!file_.Valid() || !dataWritten_) return {};
    const unsigned flags =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (::sync_file_range(file_.Get(), 0, 0, flags) != 0) return Errno(errno);
    return {};
}

TResult<void> TStagedCopy::Sync() {
    if (file_.Valid() && ::fsync(file_.Get()) != 0) return Errno(errno);
    return {};
}

namespace {

// Whether the copy may replace what stands at `name` in `folder`: not a file that grants no
// write (kept, as the one thing a copy never overwrites), nor a folder.
TResult<void, TCopyFailure> MayReplace(int folder, const std::string& name) {
    struct stat existing;
    if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISREG(existing.st_mode) && (existing.st_mode & 0222) == 0)
        return Failure(TCopyFailure::ReadOnlyKept);
    if (S_ISDIR(existing.st_mode)) return Failure(TCopyFailure::NotWritable, EISDIR);
    return {};
}

}  // namespace

TResult<void, TCopyFailure> TStagedCopy::PutInPlace() {
    const auto notWritable = [](int error) { return Failure(TCopyFailure::NotWritable, error); };
    if (temporary_.empty()) {
        // An unnamed file gets a name only now, complete and durable, so that no partial copy
        // ever has a name, even after a kill or a power cut: the target's own where nothing has
        // it yet, which needs no rename, else a temporary one to rename over what is there.
        TResult<void> named = NameUnnamed(file_.Get(), folder_->Get(), target_);
        if (named) {
            // A failing close can be the first report of a failed write: the copy goes again.
            if (::close(file_.Release()) != 0) {
                const int error = errno;
                ::unlinkat(folder_->Get(), target_.c_str(), 0);
                return notWritable(error);
            }
            placed_ = true;
            return {};
        }
        if (ErrorOf(named) == EEXIST) {
            if (TResult<void, TCopyFailure> may = MayReplace(folder_->Get(), target_); !may)
                return may;
        }
        for (int attempt = 0; attempt < 100 && ErrorOf(named) == EEXIST; ++attempt) {
            std::string name = TemporaryName(kTemporaryPrefix);
            named = NameUnnamed(file_.Get(), folder_->Get(), name);
            if (named) temporary_ = std::move(name);
        }
        if (!named) {
            gUnnamedFilesWork.store(false, std::memory_order_relaxed);
            return notWritable(ErrorOf(named));
        }
    } else if (TResult<void, TCopyFailure> may = MayReplace(folder_->Get(), target_); !may) {
        return may;
    }
    // A failing close can be the first report of a failed write.
    if (file_.Valid() && ::close(file_.Release()) != 0) return notWritable(errno);
    if (::renameat(folder_->Get(), temporary_.c_str(), folder_->Get(), target_.c_str()) != 0)
        return notWritable(errno);
    placed_ = true;
    return {};
}

TStaged StageCopy(int source, const std::string& name, const TTargetFolder& targetFolder,
                  const TCopyPulse& pulse, bool measuredRegular) {
    const int target = targetFolder->Get();
    struct stat st {};
    // O_NONBLOCK: should the source have been swapped for a FIFO since it was looked at, opening
    // it must not wait for a writer; fstat below refuses it.
    const int openFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    TFd in;
    if (measuredRegular) {
        in = TFd(::openat(source, name.c_str(), openFlags));
        // Anything but a link now there fails as it would below; a link is looked at first.
        if (!in.Valid() && errno != ELOOP) {
            const int error = errno;
            return Failed(error == ENOENT ? TCopyFailure::MissingSource : TCopyFailure::Unreadable,
                          error);
        }
        if (in.Valid()) st.st_mode = S_IFREG;
    }
    if (!in.Valid() && ::fstatat(source, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        const bool missing = error == ENOENT || error == ENOTDIR;
        return Failed(missing ? TCopyFailure::MissingSource : TCopyFailure::Unreadable, error);
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return Failed(TCopyFailure::NotRegularFile, 0);

    // What stands at the target now is looked at by PutInPlace, where a copy would replace it:
    // most targets do not exist yet, and a name given to an unnamed copy finds out for free.
    if (S_ISLNK(st.st_mode)) return StageLink(source, name, targetFolder, st);

    if (!in.Valid()) in = TFd(::openat(source, name.c_str(), openFlags));
    if (!in.Valid()) {
        const int error = errno;
        return Failed(error == ENOENT ? TCopyFailure::MissingSource : TCopyFailure::Unreadable,
                      error);
    }
    if (::fstat(in.Get(), &st) != 0) return Failed(TCopyFailure::Unreadable, errno);
    if (!S_ISREG(st.st_mode)) return Failed(TCopyFailure::NotRegularFile, 0);

    // The data goes to an unnamed file, named once it is complete; where there are none, to a
    // file under a temporary name, which a kill or a power cut during the copy leaves behind.
    std::string temporary;
    // Made with the copy's permission bits but the set-id ones, which wait for its owner.
    const mode_t wanted = st.st_mode & 07777;
    TFd out = OpenUnnamed(target, wanted & 0777);
    if (!out.Valid() && !NoUnnamedFiles(errno)) return Failed(TCopyFailure::NotWritable, errno);
    for (int attempt = 0; attempt < 100 && !out.Valid(); ++attempt) {
        temporary = TemporaryName(kTemporaryPrefix);
        out =
            TFd(::openat(target, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out.Valid() && errno != EEXIST) return Failed(TCopyFailure::NotWritable, errno);
    }
    if (!out.Valid()) return Failed(TCopyFailure::NotWritable, EEXIST);
    const int outFd = out.Get();
    TStagedCopy staged(targetFolder, temporary, name, std::move(out));

    off_t size = st.st_size;
    if (size > 0) staged.NoteDataWritten();
    TCopyError error{};
    switch (CopyData(in.Get(), outFd, st, size, pulse, error)) {
        case TSpanEnd::Done:
        case TSpanEnd::SourceShorter:
            break;
        case TSpanEnd::Failed:
            return Failed(error.reason, error.error);  // the staged copy removes the temporary
        case TSpanEnd::Abandoned:
            return TAbandoned{};
    }
    // The owner first: a change of owner clears the set-id bits that the mode then sets. What the
    // copy was made with is looked at once, so that an owner or a mode it has already is not set
    // again: each change rewrites the inode, which costs more than the look.
    struct stat made;
    if (::fstat(outFd, &made) != 0) return Failed(TCopyFailure::NotWritable, errno);
    mode_t mode = wanted;
    if (!KeepOwner(outFd, st, made)) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if ((made.st_mode & 07777) != mode && ::fchmod(outFd, mode) != 0)
        return Failed(TCopyFailure::NotWritable, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(outFd, times) != 0) return Failed(TCopyFailure::NotWritable, errno);
    return TStaged(std::in_place_type<TStagedCopy>, std::move(staged));
}

}  // namespace kestrune
