/*
 * Reads the entries of a patch archive one by one and checks each against the manifest entry at
 * the same place: its type, its link target, or its size and SHA-256 digest. For entries that are
 * wanted it also creates the file or link in the `stage` folder, named by the entry's index.
 * Folders are only collected, with their headers, in the outcome for the caller. The first fault,
 * failed write or stop returns at once. Once the archive ends, every entry other than a removal
 * must have been seen. One digest context is reused for every file, and the caller's progress
 * counters grow as data and entries pass.
 */
#include "PatchStage.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_map>

#include "Fd.h"
#include "FolderTree.h"
#include "PatchCheck.h"
#include "PatchFiles.h"
#include "WriteAll.h"

namespace kestrune {

namespace {

// Lets the unique_ptr free the digest context with EVP_MD_CTX_free on every early return.
struct TFreeContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Large writes of a staged file go out in pieces of this size at most, so that the tick comes
// between them.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// The name stays empty for faults that belong to no entry, such as a header that could not be
// read.
TArchiveFault Fault(TArchiveFaultKind kind, std::string name, std::string detail = {},
                    int error = 0) {
    return TArchiveFault{kind, std::move(name), std::move(detail), error};
}

// Drops one trailing slash, so that "dir/" and "dir" find the same manifest place.
std::string_view WithoutSlash(std::string_view name) {
    if (name.ends_with('/')) name.remove_suffix(1);
    return name;
}

}  // namespace

// The manifest's after time wins; the header's time is used only when the manifest gives none.
std::optional<std::timespec> TimeOf(const TPatchEntry& entry, const TArchiveEntry& header) {
    if (entry.after && entry.after->lastWrite) return entry.after->lastWrite;
    return header.lastWrite;
}

// Entry 7 is staged as "7": one name per manifest index, whatever the archive calls the entry.
std::string StagedName(std::size_t index) {
    return std::to_string(index);
}

// A negative `stage` checks the archive without writing anything. `wanted` is indexed like the
// manifest's entries and is read only when staging.
TStageOutcome StagePatch(TPatchArchiveReader& reader, const TPatchManifest& manifest, int stage,
                         const std::vector<bool>& wanted, TExportProgress& progress,
                         const std::function<bool()>& tick) {
    TStageOutcome outcome;
    // The views point into the manifest's entries, which must outlive this map. If two entries
    // share a place, emplace keeps the first.
    std::unordered_map<std::string_view, std::size_t> byPlace;
    for (std::size_t i = 0; i < manifest.entries.size(); ++i)
        byPlace.emplace(PlaceOfEntry(manifest.entries[i]), i);
    std::vector<bool> seen(manifest.entries.size(), false);
    // Each staged file is fsynced on its own only when a later syncfs could not be relied on to
    // report write errors.
    const bool syncEach = stage >= 0 && !SyncfsReportsWriteErrors();
    const std::unique_ptr<EVP_MD_CTX, TFreeContext> hash(EVP_MD_CTX_new());
    if (!hash) {
        outcome.error = ENOMEM;
        return outcome;
    }
    for (;;) {
        // The tick is asked before each header, so a stop can come between entries.
        if (tick && !tick()) {
            outcome.stopped = true;
            return outcome;
        }
        std::optional<TArchiveTrouble> trouble;
        std::optional<TArchiveEntry> header = reader.Next(trouble);
        if (trouble) {
            outcome.fault = Fault(TArchiveFaultKind::Unreadable, {}, trouble->what, trouble->error);
            return outcome;
        }
        if (!header) break;
        const std::string& name = header->name;
        if (WithoutSlash(name) == kPatchManifestName) {
            outcome.fault = Fault(TArchiveFaultKind::SecondManifest, name);
            return outcome;
        }
        if (header->hardLink) {
            outcome.fault = Fault(TArchiveFaultKind::HardLink, name);
            return outcome;
        }
        const std::uint32_t type = header->mode & S_IFMT;
        if (type != S_IFREG && type != S_IFLNK && type != S_IFDIR) {
            outcome.fault = Fault(TArchiveFaultKind::Special, name);
            return outcome;
        }
        // Only a name exactly as the manifest spells it passes: "..", absolute names, "./a" and
        // the like are in no checked manifest.
        const auto found = byPlace.find(WithoutSlash(name));
        // Only a name that matches a manifest place exactly can pass, so names such as "./a" are
        // refused here.
        if (found == byPlace.end() || name.empty() || name.starts_with('/')) {
            outcome.fault = Fault(TArchiveFaultKind::NotInManifest, name);
            return outcome;
        }
        const std::size_t index = found->second;
        const TPatchEntry& entry = manifest.entries[index];
        if (entry.action == TPatchAction::Remove || !entry.after ||
            (entry.after->mode & S_IFMT) != type) {
            outcome.fault = Fault(TArchiveFaultKind::WrongType, name);
            return outcome;
        }
        // Each manifest entry may appear only once in the archive.
        if (seen[index]) {
            outcome.fault = Fault(TArchiveFaultKind::Twice, name);
            return outcome;
        }
        seen[index] = true;
        const bool staging = stage >= 0 && wanted[index];
        const std::string staged = StagedName(index);
        if (type == S_IFDIR) {
            // Nothing is created for a folder here; its index and header go back to the caller.
            outcome.folders.push_back({index, *header});
        } else if (type == S_IFLNK) {
            if (header->linkTarget != entry.after->linkTarget) {
                outcome.fault = Fault(TArchiveFaultKind::LinkDiffers, name);
                return outcome;
            }
            if (staging) {
                ::unlinkat(stage, staged.c_str(), 0);
                if (::symlinkat(header->linkTarget.c_str(), stage, staged.c_str()) != 0) {
                    outcome.error = errno;
                    outcome.errorWhere = entry.name;
                    return outcome;
                }
                (void)SetOwnerAndMode(stage, staged, header->mode, header->owner, header->group,
                                      header->uid, header->gid);
                if (const auto time = TimeOf(entry, *header)) (void)SetTimes(stage, staged, *time);
            }
        } else {
            // A header that states its size is checked before any data is read.
            if (header->sizeKnown && header->size != entry.after->size) {
                outcome.fault = Fault(TArchiveFaultKind::SizeDiffers, name);
                return outcome;
            }
            TFd file;
            if (staging) {
                // A stopped run's copy goes first.
                constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
                file = TFd(::openat(stage, staged.c_str(), kCreate, 0600));
                // Tries a single time more, after unlinking the name that was already there.
                if (!file.Valid() && errno == EEXIST && ::unlinkat(stage, staged.c_str(), 0) == 0)
                    file = TFd(::openat(stage, staged.c_str(), kCreate, 0600));
                if (!file.Valid()) {
                    outcome.error = errno;
                    outcome.errorWhere = entry.name;
                    return outcome;
                }
            }
            // Resets the shared context for this file.
            EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr);
            int writeError = 0;
            std::uint64_t bytes = 0;
            bool tooLong = false;
            const TPatchArchiveReader::TRead read =
                reader.ReadData([&](const char* data, std::size_t size) {
                    bytes += size;
                    // With a manifest size of 10 and chunks of 8 and 8, bytes reaches 16: the
                    // second chunk is neither hashed nor written, and the read ends.
                    if (bytes > entry.after->size) {
                        tooLong = true;
                        return false;
                    }
                    EVP_DigestUpdate(hash.get(), data, size);
                    if (file.Valid()) {
                        for (std::size_t at = 0; at < size; at += kPiece) {
                            const std::size_t n = std::min(kPiece, size - at);
                            if (TResult<void> w = WriteAll(file.Get(), data + at, n); !w) {
                                writeError = w.error().error;
                                return false;
                            }
                        }
                    }
                    progress.bytesDone += size;
                    // Returning false ends the read early, and the reader reports it as stopped.
                    return !tick || tick();
                });
            if (writeError != 0) {
                outcome.error = writeError;
                outcome.errorWhere = entry.name;
                return outcome;
            }
            if (read.trouble) {
                outcome.fault = Fault(TArchiveFaultKind::Unreadable, name, read.trouble->what,
                                      read.trouble->error);
                return outcome;
            }
            // This also catches data shorter than the manifest's size.
            if (tooLong || bytes != entry.after->size) {
                outcome.fault = Fault(TArchiveFaultKind::SizeDiffers, name);
                return outcome;
            }
            if (read.stopped) {
                outcome.stopped = true;
                return outcome;
            }
            TDigest digest{};
            unsigned length = 0;
            EVP_DigestFinal_ex(hash.get(), digest.data(), &length);
            // The digest is compared only when the manifest entry holds one.
            if (entry.after->digest && digest != *entry.after->digest) {
                outcome.fault = Fault(TArchiveFaultKind::DigestDiffers, name);
                return outcome;
            }
            if (file.Valid()) {
                TResult<void> set = SetOwnerAndMode(file.Get(), {}, header->mode, header->owner,
                                                    header->group, header->uid, header->gid);
                // Times are set only after the owner and mode were set, and only when a time is
                // known. The access time comes from the header.
                if (const auto time = TimeOf(entry, *header); set && time)
                    set = SetTimes(file.Get(), {}, *time, header->lastAccess);
                if (set && syncEach && ::fsync(file.Get()) != 0) set = Errno(errno);
                if (!set) {
                    outcome.error = set.error().error;
                    outcome.errorWhere = entry.name;
                    return outcome;
                }
            }
        }
        // Counts every accepted entry, folders and entries that were not staged included.
        ++progress.filesDone;
    }
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        // Removals have no entry in the archive. Every other entry must have come, or the first
        // one missing is the fault.
        if (!seen[i] && manifest.entries[i].action != TPatchAction::Remove) {
            outcome.fault = Fault(TArchiveFaultKind::Missing, manifest.entries[i].name);
            return outcome;
        }
    }
    return outcome;
}

}  // namespace kestrune
