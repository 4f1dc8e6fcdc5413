/*
 * Wraps libarchive's read side so a patch's archive can be streamed entry by entry from a
 * descriptor. The constructor creates one reader and enables the chosen formats and filters, Open
 * binds it to the caller's descriptor, Next copies each header into a TArchiveEntry, and ReadData
 * streams that entry's bytes to a callback. The private TState carries the reader, the current
 * entry and its declared size from Next to ReadData, so ReadData reads the entry the last Next
 * returned. A failed allocation leaves the reader null, and Trouble then reports ENOMEM without
 * touching it.
 */
#include "PatchArchiveReader.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kestrune {

// Lives behind a pointer so the header needs no libarchive types; `zeros` is one hole buffer
// reused across every entry.
struct TPatchArchiveReader::TState {
    archive* reader = nullptr;
    archive_entry* entry = nullptr;
    std::vector<char> zeros;
    std::uint64_t size = 0;  // the current entry's, as its header tells it
};

TPatchArchiveReader::TPatchArchiveReader() : state_(std::make_unique<TState>()) {
    state_->reader = archive_read_new();
    archive* a = state_->reader;
    // With no reader the constructor enables nothing, and Open returns Trouble's "out of memory".
    if (a == nullptr) return;
    // Only formats whose entries hold their own bytes, and only filters built into the library.
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    archive_read_support_format_zip(a);
    archive_read_support_format_cpio(a);
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_zstd(a);
    archive_read_support_filter_lz4(a);
}

TPatchArchiveReader::~TPatchArchiveReader() {
    if (state_->reader != nullptr) archive_read_free(state_->reader);
}

TArchiveTrouble TPatchArchiveReader::Trouble() const {
    if (state_->reader == nullptr) return {"out of memory", ENOMEM};
    const char* text = archive_error_string(state_->reader);
    // The errno can be zero when libarchive records no system error behind the text.
    return {text != nullptr ? text : "unreadable archive", archive_errno(state_->reader)};
}

std::optional<TArchiveTrouble> TPatchArchiveReader::Open(int fd) {
    if (state_->reader == nullptr) return Trouble();
    // Reads the descriptor in blocks of 1 << 16 = 65536 bytes, which suits a pipe as well as a
    // file.
    if (archive_read_open_fd(state_->reader, fd, 1 << 16) != ARCHIVE_OK) return Trouble();
    return std::nullopt;
}

std::optional<TArchiveEntry> TPatchArchiveReader::Next(std::optional<TArchiveTrouble>& trouble) {
    trouble.reset();
    archive_entry* e = nullptr;
    const int status = archive_read_next_header(state_->reader, &e);
    if (status == ARCHIVE_EOF) return std::nullopt;
    // A warning (an unknown pax keyword, say) leaves the entry readable.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        trouble = Trouble();
        return std::nullopt;
    }
    state_->entry = e;
    TArchiveEntry out;
    const char* name = archive_entry_pathname(e);
    out.name = name != nullptr ? name : "";
    out.mode = archive_entry_mode(e);
    out.hardLink = archive_entry_hardlink(e) != nullptr;
    out.sizeKnown = archive_entry_size_is_set(e) != 0;
    out.size = static_cast<std::uint64_t>(archive_entry_size(e));
    // An unknown size counts as zero, so the final hole fill in ReadData adds nothing for such an
    // entry.
    state_->size = out.sizeKnown ? out.size : 0;
    if (archive_entry_mtime_is_set(e) != 0)
        out.lastWrite = std::timespec{archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
    if (archive_entry_atime_is_set(e) != 0)
        out.lastAccess = std::timespec{archive_entry_atime(e), archive_entry_atime_nsec(e)};
    if (const char* target = archive_entry_symlink(e)) out.linkTarget = target;
    out.uid = static_cast<std::uint32_t>(archive_entry_uid(e));
    out.gid = static_cast<std::uint32_t>(archive_entry_gid(e));
    if (const char* owner = archive_entry_uname(e)) out.owner = owner;
    if (const char* group = archive_entry_gname(e)) out.group = group;
    return out;
}

TPatchArchiveReader::TRead TPatchArchiveReader::ReadData(const TTake& take) {
    TRead read;
    std::uint64_t at = 0;  // where the next byte handed lies in the file
    // A hole up to `end` reads as zeros, as the file holds it.
    const auto zerosUpTo = [&](std::uint64_t end) {
        while (at < end) {
            // Allocated on the first hole only, then kept for later holes and entries.
            if (state_->zeros.empty()) state_->zeros.assign(std::size_t{1} << 16, '\0');
            // Each pass hands at most 65536 bytes: a 150000-byte hole goes out as 65536, 65536 and
            // 18928.
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(end - at, state_->zeros.size()));
            if (!take(state_->zeros.data(), n)) return false;
            at += n;
        }
        return true;
    };
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(state_->reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            read.trouble = Trouble();
            return read;
        }
        // A block whose offset lies past `at` follows a hole: with `at` at 4096 and the block at
        // 12288, 8192 zero bytes go first.
        if (!zerosUpTo(static_cast<std::uint64_t>(offset))) {
            read.stopped = true;
            return read;
        }
        if (size > 0 && !take(static_cast<const char*>(block), size)) {
            read.stopped = true;
            return read;
        }
        // Each block starts at the reported offset, so `at` then points just past its data.
        at += size;
    }
    // A sparse file's last hole has no block.
    if (!zerosUpTo(state_->size)) {
        read.stopped = true;
        return read;
    }
    // The count includes the zeros handed for holes, not just the bytes stored in the archive.
    read.bytes = at;
    return read;
}

}  // namespace kestrune
