#pragma once

// Patches for the apply's tests, made without pack: a manifest worked out from a tree before and a
// tree after, an archive written from them with libarchive's own writer (twisted at will into a
// hostile one), and a description of every entry of a tree to compare two trees by.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Digest.h"
#include "Fd.h"
#include "PatchManifest.h"
#include "SnapshotFile.h"
#include "TempTree.h"

namespace kestrune::test {

inline TDigest DigestOfPath(const std::string& path) {
    const TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::atomic<bool> stop{false};
    const TResult<TDigest> digest = DigestOfFile(fd.Get(), stop);
    return digest ? *digest : TDigest{};
}

inline std::optional<struct stat> LstatOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

inline std::string LinkTargetOf(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// Every entry below `root` but `skip`, folders included, sorted so that a folder comes before
// what is in it.
inline std::vector<std::string> AllEntries(const std::string& root,
                                           const std::vector<std::string>& skip = {}) {
    std::vector<std::string> out;
    std::function<void(const std::string&)> walk = [&](const std::string& prefix) {
        ForEachEntry(prefix.empty() ? root : root + "/" + prefix, [&](const std::string& name) {
            const std::string relative = prefix.empty() ? name : prefix + "/" + name;
            if (std::find(skip.begin(), skip.end(), relative) != skip.end()) return;
            out.push_back(relative);
            if (IsFolder(root + "/" + relative)) walk(relative);
        });
    };
    walk("");
    std::sort(out.begin(), out.end());
    return out;
}

inline TPatchState StateOf(const std::string& path) {
    const struct stat st = *LstatOf(path);
    TPatchState state;
    state.mode = st.st_mode & (S_IFMT | 07777);
    state.lastWrite = st.st_mtim;
    if (S_ISREG(st.st_mode)) {
        state.size = static_cast<std::uint64_t>(st.st_size);
        state.digest = DigestOfPath(path);
    } else if (S_ISLNK(st.st_mode)) {
        state.linkTarget = LinkTargetOf(path);
    }
    return state;
}

inline bool SameContent(const TPatchState& a, const TPatchState& b) {
    return (a.mode & S_IFMT) == (b.mode & S_IFMT) && a.size == b.size && a.digest == b.digest &&
           a.linkTarget == b.linkTarget;
}

// The manifest of the patch that turns `before` into `after`, as pack would write it: the paths
// added or changed in the order of their places, then the removed ones.
inline TPatchManifest ManifestOf(const std::string& before, const std::string& after) {
    TPatchManifest manifest;
    manifest.tree = before;
    manifest.beforeDigests = true;
    for (const std::string& name : AllEntries(after)) {
        const TPatchState now = StateOf(after + "/" + name);
        const bool folder = S_ISDIR(now.mode);
        TPatchEntry entry;
        entry.after = now;
        if (!LstatOf(before + "/" + name)) {
            entry.action = folder ? TPatchAction::Folder : TPatchAction::Add;
        } else {
            const TPatchState was = StateOf(before + "/" + name);
            if (SameContent(was, now)) continue;
            entry.action = TPatchAction::Replace;
            entry.before = was;
            if (S_ISDIR(was.mode)) entry.before->lastWrite.reset();
        }
        entry.name = name + (folder ? "/" : "");
        manifest.entries.push_back(std::move(entry));
    }
    for (const std::string& name : AllEntries(before)) {
        if (LstatOf(after + "/" + name)) continue;
        TPatchEntry entry;
        entry.action = TPatchAction::Remove;
        entry.before = StateOf(before + "/" + name);
        const bool folder = S_ISDIR(entry.before->mode);
        if (folder) entry.before->lastWrite.reset();
        entry.name = name + (folder ? "/" : "");
        manifest.entries.push_back(std::move(entry));
    }
    return manifest;
}

// One entry as the archive writer is told it: name, stat, link target and bytes.
struct TArchiveItem {
    std::string name;
    struct stat st {};
    std::string linkTarget;
    std::string hardLink;
    std::string bytes;
    std::optional<std::int64_t> declaredSize;  // a size other than the bytes' own
};

inline TArchiveItem ItemOf(const std::string& root, const std::string& name) {
    TArchiveItem item;
    item.name = name;
    item.st = *LstatOf(root + "/" + name);
    if (S_ISREG(item.st.st_mode)) item.bytes = *ReadWholeFile(root + "/" + name);
    if (S_ISLNK(item.st.st_mode)) item.linkTarget = LinkTargetOf(root + "/" + name);
    return item;
}

inline TArchiveItem ManifestItem(const std::string& text) {
    TArchiveItem item;
    item.name = std::string(kPatchManifestName);
    item.st.st_mode = S_IFREG | 0644;
    item.bytes = text;
    return item;
}

// The items of a patch: the manifest, then an entry for each path it places, from `after`.
inline std::vector<TArchiveItem> PatchItems(const TPatchManifest& manifest,
                                            const std::string& after) {
    std::vector<TArchiveItem> items{ManifestItem(FormatPatchManifest(manifest))};
    for (const TPatchEntry& entry : manifest.entries) {
        if (entry.action == TPatchAction::Remove) continue;
        std::string name = entry.name;
        if (name.ends_with('/')) name.pop_back();
        items.push_back(ItemOf(after, name));
        if (S_ISDIR(items.back().st.st_mode)) items.back().name += "/";
    }
    return items;
}

enum class TArchiveKind { Pax, Zip, TarGz, TarZst, Cpio };

// Writes `items` to `path` with libarchive, in order.
inline void WriteArchive(const std::string& path, const std::vector<TArchiveItem>& items,
                         TArchiveKind kind = TArchiveKind::Pax) {
    archive* a = archive_write_new();
    switch (kind) {
        case TArchiveKind::Pax:
            archive_write_set_format_pax_restricted(a);
            break;
        case TArchiveKind::Zip:
            archive_write_set_format_zip(a);
            break;
        case TArchiveKind::TarGz:
            archive_write_set_format_pax_restricted(a);
            archive_write_add_filter_gzip(a);
            break;
        case TArchiveKind::TarZst:
            archive_write_set_format_pax_restricted(a);
            archive_write_add_filter_zstd(a);
            break;
        case TArchiveKind::Cpio:
            archive_write_set_format_cpio_newc(a);
            break;
    }
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(std::string("archive: ") + archive_error_string(a));
    for (const TArchiveItem& item : items) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, item.name.c_str());
        archive_entry_copy_stat(e, &item.st);
        archive_entry_set_mtime(e, item.st.st_mtim.tv_sec, item.st.st_mtim.tv_nsec);
        if (S_ISLNK(item.st.st_mode)) archive_entry_set_symlink(e, item.linkTarget.c_str());
        if (!item.hardLink.empty()) {
            archive_entry_set_hardlink(e, item.hardLink.c_str());
            archive_entry_set_size(e, 0);
        } else if (S_ISREG(item.st.st_mode)) {
            archive_entry_set_size(
                e, item.declaredSize.value_or(static_cast<std::int64_t>(item.bytes.size())));
        } else {
            archive_entry_set_size(e, 0);
        }
        if (archive_write_header(a, e) != ARCHIVE_OK && archive_errno(a) != 0)
            throw std::runtime_error(std::string("archive header: ") + archive_error_string(a));
        if (!item.bytes.empty()) archive_write_data(a, item.bytes.data(), item.bytes.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// What a tree holds, one line an entry: type, mode, size, bytes' digest or link target, times
// and, as root, owner; folder times only where `folderTimes`.
inline std::string DescribeTree(const std::string& root, bool folderTimes = true,
                                const std::vector<std::string>& skip = {}) {
    std::ostringstream out;
    for (const std::string& name : AllEntries(root, skip)) {
        const std::string path = root + "/" + name;
        const struct stat st = *LstatOf(path);
        out << name << " mode=" << std::oct << (st.st_mode & (S_IFMT | 07777)) << std::dec;
        if (::geteuid() == 0) out << " owner=" << st.st_uid << ":" << st.st_gid;
        if (S_ISREG(st.st_mode))
            out << " size=" << st.st_size << " sha256=" << FormatDigest(DigestOfPath(path));
        if (S_ISLNK(st.st_mode)) out << " link=" << LinkTargetOf(path);
        if (!S_ISDIR(st.st_mode) || folderTimes)
            out << " time=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
        out << "\n";
    }
    return out.str();
}

// Copies a tree whole, as `cp -a` does.
inline void CopyTree(const std::string& from, const std::string& to) {
    const std::string command = "cp -a " + from + "/. " + to + "/";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cp -a failed");
}

}  // namespace kestrune::test
