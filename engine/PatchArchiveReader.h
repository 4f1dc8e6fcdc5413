#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// One entry of a patch's archive as its header tells it, before its bytes are read.
struct TArchiveEntry {
    std::string name;        // as the archive spells it
    std::uint32_t mode = 0;  // st_mode: type and permission bits (set-id bits included)
    bool hardLink = false;   // a hard link to an earlier entry
    bool sizeKnown = false;
    std::uint64_t size = 0;
    std::optional<std::timespec> lastWrite;
    std::optional<std::timespec> lastAccess;
    std::string linkTarget;  // a symbolic link's
    std::uint32_t uid = 0, gid = 0;
    std::string owner, group;  // names, where the archive has them
};

// Why an archive could not be read at all, or stopped being readable.
struct TArchiveTrouble {
    std::string what;  // libarchive's own words
    int error = 0;     // the errno behind it, where there is one
};

// Reads a patch's archive from a descriptor, whatever its format, by its content rather than its
// name: tar (pax, ustar, GNU), zip and cpio, plain or compressed with gzip, bzip2, xz, lzma, zstd
// or lz4, each through libarchive's own code. Formats that name files outside the archive (mtree)
// and filters that start other programs are not enabled. Entries come in order, once each; a
// pipe serves as well as a file.
class TPatchArchiveReader {
  public:
    TPatchArchiveReader();
    ~TPatchArchiveReader();
    TPatchArchiveReader(const TPatchArchiveReader&) = delete;
    TPatchArchiveReader& operator=(const TPatchArchiveReader&) = delete;

    // Starts reading `fd`, which stays the caller's.
    std::optional<TArchiveTrouble> Open(int fd);

    // The next entry's header; nothing at the end of the archive (`trouble` unset) or when it
    // cannot be read (`trouble` set).
    std::optional<TArchiveEntry> Next(std::optional<TArchiveTrouble>& trouble);

    // Hands the current entry's bytes to `take`, in order, a piece at a time (a hole as zeros);
    // `take` answers false to stop. The count of bytes handed, or the trouble.
    using TTake = std::function<bool(const char* data, std::size_t size)>;
    struct TRead {
        std::uint64_t bytes = 0;
        bool stopped = false;
        std::optional<TArchiveTrouble> trouble;
    };
    TRead ReadData(const TTake& take);

  private:
    TArchiveTrouble Trouble() const;

    struct TState;
    std::unique_ptr<TState> state_;
};

}  // namespace kestrune
