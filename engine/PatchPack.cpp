#include "PatchPack.h"

// The pack in four steps: the plan (what stands at each line, as the read-ahead found it, the
// folders it creates and the gone folders its removals leave, in the archive's order), the
// digests of the files (the read-ahead's, on every core), the manifest, and the archive itself,
// each file not kept from its first read read again as it is written and checked against its
// digest.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Fd.h"
#include "OpenBeneath.h"
#include "PackReadAhead.h"
#include "ParallelGzip.h"
#include "PatchManifest.h"
#include "ProcessLimits.h"
#include "RelativePath.h"
#include "Sha256.h"
#include "SnapshotFile.h"
#include "Ticker.h"
#include "Utf8.h"
#include "WriteAll.h"

namespace kestrune {

namespace {

// Large enough that a read and a write of the archive cost little beside the bytes.
constexpr std::size_t kChunk = std::size_t{1} << 18;

// Bytes of the archive between two starts of their write-back.
constexpr std::size_t kWriteBackEvery = std::size_t{4} << 20;

// xz's threads take a block of 24 MiB each, so an archive of a few blocks is compressed that many
// times faster, and about 150 MiB each at its default level (its dictionary, the block in and
// out): one a usable core, within a quarter of the memory, as xz's own -T0 keeps to.
unsigned XzThreads() {
    constexpr std::uint64_t kPerThread = std::uint64_t{160} << 20;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 1;
    const std::uint64_t quarter =
        static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 4;
    return static_cast<unsigned>(std::clamp<std::uint64_t>(quarter / kPerThread, 1, UsableCores()));
}

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// One entry of the manifest in the archive's order, with what the archive needs of it.
struct TItem {
    std::size_t line;  // the line it serves (a folder: the first line below it)
    TPatchEntry entry;
    std::string place;  // below the root, without a trailing "/"
    struct stat st {};  // what the plan read of it; nothing for a removal
};

struct TFreeArchive {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct TFreeEntry {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Whether `text` is UTF-8 throughout: a zip's names are, or are read in another code page.
bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t length = DecodeUtf8(text.substr(i), cp);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// What the before snapshot recorded of `place`, spelled exactly so: its index.
std::optional<std::size_t> BeforeIndex(const TSnapshot& before, std::string_view place) {
    const std::optional<std::size_t> found = before.IndexOf(place);
    if (found && before.Name(*found) == place) return found;
    if (!found || !before.HoldsExactly(place)) return std::nullopt;
    // Names alike but for case hide one another from IndexOf: the exact one, the long way.
    for (std::size_t i = before.Count(); i-- > 0;) {
        if (before.Name(i) == place) return i;
    }
    return std::nullopt;
}

TPatchState BeforeState(const TSnapshot& before, std::size_t i) {
    TPatchState state;
    if (before.IsFolder(i)) {
        state.mode = S_IFDIR;
        return state;
    }
    const TEntryDetail& detail = before.DetailOf(i);
    state.mode = detail.mode;
    if (detail.size != TEntryDetail::kSizeUnknown) state.size = detail.size;
    state.lastWrite = detail.lastWrite;
    if (const TDigest* digest = before.DigestOf(i)) state.digest = *digest;
    if (const std::string* target = before.LinkTargetOf(i)) state.linkTarget = *target;
    return state;
}

TPatchState StateOf(const struct stat& st) {
    TPatchState state;
    state.mode = st.st_mode & (S_IFMT | 07777);
    if (S_ISREG(st.st_mode)) state.size = static_cast<std::uint64_t>(st.st_size);
    state.lastWrite = st.st_mtim;
    return state;
}

// The names of owners and groups, looked up once each.
class TOwnerNames {
  public:
    const std::string& User(uid_t uid) {
        auto [at, added] = users_.try_emplace(uid);
        if (added) {
            if (const passwd* pw = ::getpwuid(uid)) at->second = pw->pw_name;
        }
        return at->second;
    }
    const std::string& Group(gid_t gid) {
        auto [at, added] = groups_.try_emplace(gid);
        if (added) {
            if (const group* gr = ::getgrgid(gid)) at->second = gr->gr_name;
        }
        return at->second;
    }

  private:
    std::unordered_map<uid_t, std::string> users_;
    std::unordered_map<gid_t, std::string> groups_;
};

class TPacker {
  public:
    TPacker(const TPackRequest& request, const TExportTick& tick, const TPackedEntry& packed)
        : request_(request),
          tick_(tick),
          packed_(packed),
          ticker_([this](TTickReason) { return Tick(); }) {}

    TPackOutcome Run() {
        // Without details, the snapshot cannot say what a path held before.
        if (request_.before == nullptr || !request_.before->KeepsDetails()) return Fail(EINVAL);
        root_ = TFd(::open(request_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_.Valid()) return Fail(errno);
        struct stat st;
        if (::fstatat(root_.Get(), std::string(kPatchManifestName).c_str(), &st,
                      AT_SYMLINK_NOFOLLOW) == 0)
            return Fail(EEXIST);
        look_ = TBeneathLook(root_.Get());
        ahead_ = request_.readAhead != nullptr ? request_.readAhead
                                               : &ownAhead_.emplace(request_.root, request_.lines);
        progress_.filesTotal = request_.lines.size();
        {
            TTicker waiting([this](TTickReason) { return Tick(); });
            if (!ahead_->WaitLooked(waiting) || stopped_) return Stopped();
        }
        Plan();
        for (const TItem& item : items_) {
            if (S_ISREG(item.st.st_mode) && item.entry.after)
                progress_.bytesTotal += static_cast<std::uint64_t>(item.st.st_size);
        }
        if (!Tick()) return Stopped();
        if (!Digests()) return Stopped();
        if (!Write()) return std::move(outcome_);
        std::sort(outcome_.failures.begin(), outcome_.failures.end(),
                  [](const TExportFailure& a, const TExportFailure& b) { return a.line < b.line; });
        return std::move(outcome_);
    }

  private:
    TPackOutcome Fail(int error) {
        outcome_.error = error;
        return std::move(outcome_);
    }
    TPackOutcome Stopped() {
        outcome_.stopped = true;
        return std::move(outcome_);
    }

    bool Tick() {
        if (!tick_) return true;
        if (!tick_(progress_)) stopped_ = true;
        return !stopped_;
    }

    void Failure(std::size_t line, TCopyFailure reason, int error) {
        const std::string& name = line < request_.lines.size()
                                      ? request_.lines[line]
                                      : request_.removed[line - request_.lines.size()];
        outcome_.failures.push_back({line, name, reason, error});
    }

    // The entry of a path present in the tree: Add, or Replace of what the snapshot recorded.
    TPatchEntry EntryFor(std::string_view place, const struct stat& st) {
        TPatchEntry entry{std::string(place), TPatchAction::Add, std::nullopt, StateOf(st)};
        if (S_ISDIR(st.st_mode)) {
            entry.name.push_back('/');
            entry.action = TPatchAction::Folder;
        }
        if (const std::optional<std::size_t> i = BeforeIndex(*request_.before, place)) {
            entry.action = TPatchAction::Replace;
            entry.before = BeforeState(*request_.before, *i);
        }
        return entry;
    }

    // The folders on the way to `place` that the snapshot lacks, each once, outermost first.
    bool PlanFolders(std::size_t line, std::string_view place) {
        // Lines come in walk order: most share the folder of the line before.
        if (!place.empty() && FolderPart(place) == plannedFolder_) return true;
        for (const std::string_view part : Components(FolderPart(place))) {
            const std::string_view folder = Through(place, part);
            if (!folders_.emplace(folder).second) continue;
            const std::optional<std::size_t> i = BeforeIndex(*request_.before, folder);
            if (i && request_.before->IsFolder(*i)) continue;
            struct stat st;
            std::optional<TLookFailure> why = look_.Look(folder, st);
            if (!why && S_ISLNK(st.st_mode)) why = std::pair{TCopyFailure::ThroughLink, 0};
            if (!why && !S_ISDIR(st.st_mode)) why = std::pair{TCopyFailure::MissingSource, 0};
            if (why) {
                Failure(line, why->first, why->second);
                return false;
            }
            items_.push_back({line, EntryFor(folder, st), std::string(folder), st});
        }
        plannedFolder_ = FolderPart(place);
        return true;
    }

    void Plan() {
        const TSnapshot& before = *request_.before;
        items_.reserve(request_.lines.size() + request_.removed.size());
        for (std::size_t line = 0; line < request_.lines.size(); ++line) {
            const std::string& text = request_.lines[line];
            if (text.find('\0') != std::string::npos) {
                Failure(line, TCopyFailure::InvalidName, 0);
                continue;
            }
            if (ClimbsOut(text)) {
                Failure(line, TCopyFailure::Refused, 0);
                continue;
            }
            const std::string place = PlaceOf(text);
            if (request_.format == TPatchFormat::Zip && !IsUtf8(place)) {
                Failure(line, TCopyFailure::NotUtf8, 0);
                continue;
            }
            if (place.empty() || !PlanFolders(line, place)) continue;
            struct stat st;
            if (const auto why = LookAt(text, place, st)) {
                Failure(line, why->first, why->second);
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                // A folder the snapshot holds already is no change.
                if (!folders_.emplace(place).second) continue;
                const std::optional<std::size_t> i = BeforeIndex(before, place);
                if (i && before.IsFolder(*i)) continue;
            }
            TItem item{line, EntryFor(place, st), place, st};
            if (S_ISLNK(st.st_mode) && !ReadLink(item, item.entry.after->linkTarget)) {
                Failure(line, TCopyFailure::Unreadable, errno);
                continue;
            }
            if (request_.format == TPatchFormat::Zip && !IsUtf8(item.entry.after->linkTarget)) {
                Failure(line, TCopyFailure::NotUtf8, 0);
                continue;
            }
            items_.push_back(std::move(item));
        }
        // The removals, then the folders they leave empty that the tree lacks now, innermost
        // first, so that a folder goes once what was below it is gone.
        std::vector<std::string> gone;
        std::unordered_set<std::string> seen;
        for (std::size_t k = 0; k < request_.removed.size(); ++k) {
            const std::size_t line = request_.lines.size() + k;
            const std::string place = PlaceOf(request_.removed[k]);
            const std::optional<std::size_t> i = ClimbsOut(request_.removed[k]) || place.empty()
                                                     ? std::nullopt
                                                     : BeforeIndex(before, place);
            if (!i) {
                Failure(line, TCopyFailure::MissingSource, 0);
                continue;
            }
            TPatchEntry entry{place, TPatchAction::Remove, BeforeState(before, *i), std::nullopt};
            if (before.IsFolder(*i)) {
                entry.name.push_back('/');
                seen.insert(place);
            }
            items_.push_back({line, std::move(entry), place, {}});
            for (const std::string_view part : Components(FolderPart(place))) {
                const std::string_view folder = Through(place, part);
                if (seen.emplace(folder).second) gone.emplace_back(folder);
            }
        }
        std::sort(gone.begin(), gone.end(), [](const std::string& a, const std::string& b) {
            return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
        });
        for (const std::string& folder : gone) {
            const std::optional<std::size_t> i = BeforeIndex(before, folder);
            struct stat st;
            if (!i || !before.IsFolder(*i) || folders_.contains(folder)) continue;
            const TResult<int> parent = look_.FolderOf(folder);
            if (parent && ::fstatat(*parent, std::string(SplitLast(folder).last).c_str(), &st,
                                    AT_SYMLINK_NOFOLLOW) == 0)
                continue;
            if (parent || parent.error().error == ENOENT) {
                items_.push_back(
                    {request_.lines.size(),
                     {folder + "/", TPatchAction::Remove, BeforeState(before, *i), std::nullopt},
                     folder,
                     {}});
            }
        }
    }

    // What stands at the line `text` (at `place`), as the read-ahead found it; looked at here
    // where it did not look.
    std::optional<TLookFailure> LookAt(const std::string& text, std::string_view place,
                                       struct stat& st) {
        const TLineRead* line = ahead_->Find(text);
        if (line == nullptr || !line->looked) return look_.Look(place, st);
        st = line->st;
        return line->why;
    }

    // Takes the digest of every file to pack from the read-ahead, once it has read them all; a
    // file that could not be read is left out with its reason. False when the tick stopped it.
    bool Digests() {
        TTicker waiting([this](TTickReason) {
            progress_.bytesDone = ahead_->BytesRead() / 2;
            return Tick();
        });
        if (!ahead_->WaitRead(waiting) || stopped_) return false;
        reads_.assign(items_.size(), nullptr);
        for (std::size_t k = 0; k < items_.size(); ++k) {
            TItem& item = items_[k];
            if (!item.entry.after || !S_ISREG(item.st.st_mode)) continue;
            // Every regular file is a line of its own: the folders the plan adds are folders.
            TLineRead* line = ahead_->Find(request_.lines[item.line]);
            const int error = line == nullptr || !line->looked ? EINVAL : line->read.error;
            if (error != 0) {
                Failure(item.line, TCopyFailure::Unreadable, error);
                item.entry.after.reset();  // left out
                continue;
            }
            reads_[k] = &line->read;
            item.entry.after->digest = line->read.digest;
            item.entry.after->size = line->read.size;
        }
        // Left out: their entries go, and so do their reads, which keep the items' order.
        std::size_t kept = 0;
        for (std::size_t k = 0; k < items_.size(); ++k) {
            if (items_[k].entry.action != TPatchAction::Remove && !items_[k].entry.after) continue;
            if (kept != k) {
                items_[kept] = std::move(items_[k]);
                reads_[kept] = reads_[k];
            }
            ++kept;
        }
        items_.resize(kept);
        reads_.resize(kept);
        progress_.bytesDone = progress_.bytesTotal / 2;
        return Tick();
    }

    // Writes all of `length` bytes of the archive, compressed or not, to the output: 0, or the
    // errno of the failed write.
    int Output(const char* bytes, std::size_t length) {
        if (const int error = ErrorOf(WriteAll(request_.outputFd, bytes, length)); error != 0)
            return error;
        // The output's commit makes it durable: its data starts for the disk as it is written,
        // as dpkg's unpack does, so that the sync then waits for little. A pipe has no range.
        unsynced_ += length;
        if (unsynced_ >= kWriteBackEvery) {
            ::sync_file_range(request_.outputFd, 0, 0, SYNC_FILE_RANGE_WRITE);
            unsynced_ = 0;
        }
        return 0;
    }

    // The archive's bytes, as libarchive hands them over, written to the output (through the
    // gzip stream for a .tar.gz); dropped once the archive is abandoned.
    static la_ssize_t WriteOut(archive* a, void* self, const void* buffer, std::size_t length) {
        auto* packer = static_cast<TPacker*>(self);
        if (packer->abandoned_) return static_cast<la_ssize_t>(length);
        int error = 0;
        if (packer->gzip_) {
            if (!packer->gzip_->Write(buffer, length)) error = packer->gzip_->Error();
        } else {
            error = packer->Output(static_cast<const char*>(buffer), length);
        }
        if (error != 0) {
            archive_set_error(a, error, "cannot write the archive");
            return -1;
        }
        return static_cast<la_ssize_t>(length);
    }

    // Leaves what was written of the archive cut where it stands: nothing more reaches the
    // output, not its end either, so that no tar takes it for whole. libarchive's own way of
    // failing an archive (archive_write_fail) leaks its output's buffer.
    void Abandon() {
        abandoned_ = true;
        archive_write_close(archive_.get());
        if (gzip_) gzip_->Abandon();
    }

    // Ends the archive, and the gzip stream it is written into; false when it could not be
    // written whole (ArchiveError).
    bool Close() {
        if (archive_write_close(archive_.get()) != ARCHIVE_OK) return false;
        if (!gzip_) return true;
        const int error = gzip_->Finish();
        if (error != 0) archive_set_error(archive_.get(), error, "cannot write the archive");
        return error == 0;
    }

    int ArchiveError() const {
        const int error = archive_errno(archive_.get());
        return error != 0 ? error : EIO;
    }

    bool Open() {
        archive_.reset(archive_write_new());
        if (!archive_) return false;
        archive* a = archive_.get();
        int status = ARCHIVE_OK;
        if (request_.format == TPatchFormat::Zip) {
            status = archive_write_set_format_zip(a);
        } else {
            status = archive_write_set_format_pax(a);
            // libarchive's gzip filter deflates on the caller's thread alone: the tar goes
            // plain into a gzip stream deflated on every core.
            if (request_.format == TPatchFormat::TarGz) {
                gzip_ = std::make_unique<TParallelGzip>(
                    [this](const char* bytes, std::size_t length) { return Output(bytes, length); },
                    UsableCores());
            }
            // xz and zstd compress on threads of their own where told how many: a libarchive
            // without the option writes on the caller's thread, as well.
            if (status == ARCHIVE_OK && request_.format == TPatchFormat::TarXz) {
                status = archive_write_add_filter_xz(a);
                if (status == ARCHIVE_OK)
                    archive_write_set_filter_option(a, "xz", "threads",
                                                    std::to_string(XzThreads()).c_str());
            }
            if (status == ARCHIVE_OK && request_.format == TPatchFormat::TarZst) {
                status = archive_write_add_filter_zstd(a);
                if (status == ARCHIVE_OK)
                    archive_write_set_filter_option(a, "zstd", "threads",
                                                    std::to_string(UsableCores()).c_str());
            }
        }
        // Handed over a MiB at a time: tar's 10 KiB blocks cost a write call each, a third of the
        // archive's time for a patch of small files. No padding after the archive's end to a
        // block: zstd takes trailing zeros for a frame.
        if (status == ARCHIVE_OK) status = archive_write_set_bytes_per_block(a, 1 << 20);
        if (status == ARCHIVE_OK) status = archive_write_set_bytes_in_last_block(a, 1);
        if (status == ARCHIVE_OK)
            status = archive_write_open2(a, this, nullptr, &TPacker::WriteOut, nullptr, nullptr);
        return status == ARCHIVE_OK;
    }

    // The header of one entry, as root owned by its owner, else by root.
    bool Header(const std::string& name, const struct stat& st, const std::string* link,
                std::uint64_t size = 0) {
        const std::unique_ptr<archive_entry, TFreeEntry> entry(archive_entry_new());
        archive_entry_copy_pathname(entry.get(), name.c_str());
        archive_entry_set_mode(entry.get(), st.st_mode & (S_IFMT | 07777));
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        const bool root = asRoot_;
        const uid_t uid = root ? st.st_uid : 0;
        const gid_t gid = root ? st.st_gid : 0;
        archive_entry_set_uid(entry.get(), uid);
        archive_entry_set_gid(entry.get(), gid);
        archive_entry_copy_uname(entry.get(), root ? owners_.User(uid).c_str() : "root");
        archive_entry_copy_gname(entry.get(), root ? owners_.Group(gid).c_str() : "root");
        if (link != nullptr) archive_entry_copy_symlink(entry.get(), link->c_str());
        return archive_write_header(archive_.get(), entry.get()) >= ARCHIVE_WARN;
    }

    bool WriteData(const char* data, std::size_t size) {
        while (size > 0) {
            const la_ssize_t n = archive_write_data(archive_.get(), data, size);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Why the file of `item` could not be written as its manifest says: nothing when it was.
    // Sets `writeFailed` when the archive itself could not be written.
    std::optional<std::pair<TCopyFailure, int>> WriteFile(const TItem& item, bool& writeFailed) {
        const TResult<int> folder = look_.FolderOf(item.place);
        TFd file;
        if (folder) {
            file = TFd(
                ::openat(*folder, std::string(SplitLast(item.place).last).c_str(), kReadFileFlags));
        }
        struct stat st;
        if (!folder) return std::pair{TCopyFailure::Unreadable, folder.error().error};
        if (!file.Valid()) return std::pair{TCopyFailure::Unreadable, errno};
        if (::fstat(file.Get(), &st) != 0) return std::pair{TCopyFailure::Unreadable, errno};
        const TPatchState& after = *item.entry.after;
        if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != after.size)
            return std::pair{TCopyFailure::Changed, 0};
        ::fcntl(file.Get(), F_SETFL, O_RDONLY);
        ::posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        const TDigestContext context(EVP_MD_CTX_new());
        if (!context || EVP_DigestInit_ex(context.get(), Sha256(), nullptr) != 1)
            return std::pair{TCopyFailure::Unreadable, ENOMEM};
        // The header says the size the manifest does; what the file reads must match it and its
        // digest, or the archive would hold bytes its manifest does not name.
        if (!Header(item.place, item.st, nullptr, after.size)) {
            writeFailed = true;
            return std::nullopt;
        }
        buffer_.resize(kChunk);
        std::uint64_t left = after.size;
        while (left > 0) {
            const ssize_t n =
                ::read(file.Get(), buffer_.data(),
                       static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::pair{TCopyFailure::Unreadable, errno};
            if (n == 0) return std::pair{TCopyFailure::Changed, 0};
            EVP_DigestUpdate(context.get(), buffer_.data(), static_cast<std::size_t>(n));
            if (!WriteData(buffer_.data(), static_cast<std::size_t>(n))) {
                writeFailed = true;
                return std::nullopt;
            }
            left -= static_cast<std::uint64_t>(n);
            progress_.bytesDone += static_cast<std::uint64_t>(n) / 2;
            if (!ticker_.PulseIfDue()) return std::nullopt;
        }
        char more;
        if (::read(file.Get(), &more, 1) > 0) return std::pair{TCopyFailure::Changed, 0};
        TDigest digest{};
        unsigned length = 0;
        EVP_DigestFinal_ex(context.get(), digest.data(), &length);
        if (!after.digest || digest != *after.digest) return std::pair{TCopyFailure::Changed, 0};
        return std::nullopt;
    }

    // Writes the archive; false when it is no patch (a failed write, a changed file, a stop).
    bool Write() {
        TPatchManifest manifest;
        manifest.tree = SnapshotTreeOf(request_.root);
        manifest.beforeDigests = request_.before->HasDigests();
        for (const TItem& item : items_) manifest.entries.push_back(item.entry);
        const std::string text = FormatPatchManifest(manifest);

        const auto failed = [&] {
            outcome_.error = ArchiveError();
            Abandon();
            return false;
        };
        if (!Open()) return archive_ ? failed() : (outcome_.error = ENOMEM, false);
        struct stat manifestStat {};
        manifestStat.st_mode = S_IFREG | 0644;
        manifestStat.st_size = static_cast<off_t>(text.size());
        ::clock_gettime(CLOCK_REALTIME, &manifestStat.st_mtim);
        if (!Header(std::string(kPatchManifestName), manifestStat, nullptr, text.size()) ||
            !WriteData(text.data(), text.size()))
            return failed();

        std::size_t line = 0;  // lines done, for the progress
        for (std::size_t k = 0; k < items_.size(); ++k) {
            const TItem& item = items_[k];
            for (; line < item.line && line < request_.lines.size(); ++line) {
                progress_.filesDone = line + 1;
                if (!Tick()) break;
            }
            if (stopped_) break;
            if (!item.entry.after) {
                if (packed_) packed_(item.entry);
                continue;
            }
            const TPatchState& after = *item.entry.after;
            bool writeFailed = false;
            if (S_ISREG(after.mode) && reads_[k]->kept) {
                // The very bytes the digest was worked out from.
                if (!Header(item.place, item.st, nullptr, after.size) ||
                    !WriteData(reads_[k]->bytes.data(), reads_[k]->bytes.size()))
                    return failed();
                progress_.bytesDone += after.size / 2;
            } else if (S_ISREG(after.mode)) {
                const auto why = WriteFile(item, writeFailed);
                if (writeFailed) return failed();
                if (stopped_) break;
                if (why) {
                    Failure(item.line, why->first, why->second);
                    outcome_.changed = why->first == TCopyFailure::Changed;
                    Abandon();
                    if (!outcome_.changed) outcome_.error = why->second != 0 ? why->second : EIO;
                    return false;
                }
            } else if (S_ISLNK(after.mode)) {
                std::string target;
                if (!ReadLink(item, target) || target != after.linkTarget) {
                    Failure(item.line, TCopyFailure::Changed, 0);
                    outcome_.changed = true;
                    Abandon();
                    return false;
                }
                if (!Header(item.place, item.st, &target)) return failed();
            } else if (!Header(item.place, item.st, nullptr)) {
                return failed();
            }
            ++outcome_.packed;
            if (packed_) packed_(item.entry);
        }
        if (stopped_) {
            outcome_.stopped = true;
            Abandon();
            return false;
        }
        if (!Close()) return failed();
        progress_.filesDone = request_.lines.size();
        progress_.bytesDone = progress_.bytesTotal;
        Tick();
        return true;
    }

    // The target of the link of `item`, of the length the plan read; false when it cannot be
    // read or has another length now.
    bool ReadLink(const TItem& item, std::string& target) {
        const TResult<int> folder = look_.FolderOf(item.place);
        if (!folder) {
            errno = folder.error().error;
            return false;
        }
        target.resize(static_cast<std::size_t>(item.st.st_size) + 1);
        const ssize_t n = ::readlinkat(*folder, std::string(SplitLast(item.place).last).c_str(),
                                       target.data(), target.size());
        if (n < 0) return false;
        const bool sameLength = static_cast<std::size_t>(n) + 1 == target.size();
        target.resize(static_cast<std::size_t>(n));
        return sameLength;
    }

    const TPackRequest& request_;
    const TExportTick& tick_;
    const TPackedEntry& packed_;
    TTicker ticker_;
    TExportProgress progress_;
    TPackOutcome outcome_;
    bool stopped_ = false;
    TFd root_;
    TBeneathLook look_{-1};  // below root_ once it is open
    // What the lines hold, read on every core: the caller's, or one of the pack's own.
    std::optional<TPackReadAhead> ownAhead_;
    TPackReadAhead* ahead_ = nullptr;
    std::vector<TItem> items_;
    std::unordered_set<std::string> folders_;  // looked at for the folders the patch creates
    std::string plannedFolder_;                // whose way PlanFolders looked at last
    // Before the archive, which may write into it as it is freed.
    std::unique_ptr<TParallelGzip> gzip_;
    std::unique_ptr<archive, TFreeArchive> archive_;
    TOwnerNames owners_;
    std::vector<char> buffer_;
    const bool asRoot_ = ::geteuid() == 0;
    // The first read of each item's file (null for any other item), held by the read-ahead.
    std::vector<const TFirstRead*> reads_;
    bool abandoned_ = false;
    std::size_t unsynced_ = 0;  // bytes written since the last start of their write-back
};

}  // namespace

std::optional<TPatchFormat> PatchFormatOf(std::string_view outputName) {
    if (EndsWith(outputName, ".tar")) return TPatchFormat::Tar;
    if (EndsWith(outputName, ".tar.gz") || EndsWith(outputName, ".tgz")) return TPatchFormat::TarGz;
    if (EndsWith(outputName, ".tar.xz")) return TPatchFormat::TarXz;
    if (EndsWith(outputName, ".tar.zst")) return TPatchFormat::TarZst;
    if (EndsWith(outputName, ".zip")) return TPatchFormat::Zip;
    return std::nullopt;
}

TPackOutcome PackPatch(const TPackRequest& request, const TExportTick& tick,
                       const TPackedEntry& packed) {
    return TPacker(request, tick, packed).Run();
}

}  // namespace kestrune
