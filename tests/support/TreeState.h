#pragma once

// Every entry below a folder as a patch must leave it, for comparing two trees entry by entry:
// the type, the bytes (as a size and a hash), the permission and set-id bits, the last-write time
// to the nanosecond, a link's target, the owner and the group. Links are entries, never followed.
//
// Applying a patch writes into folders and so gives them new times: a folder's time is compared
// only where a test asks for it (the folders the patch creates, or every folder of a tree that
// must not have changed at all).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TempTree.h"

namespace kestrune::test {

struct TTreeEntry {
    mode_t mode = 0;  // st_mode: type, permission and set-id bits
    uid_t uid = 0;
    gid_t gid = 0;
    std::timespec mtime{};
    std::uint64_t size = 0;
    std::uint64_t hash = 0;  // FNV-1a of a file's bytes
    std::string link;        // a symbolic link's target
};

// Relative name ("a/b.txt"; a folder without a trailing "/") to its entry; the root is not in it.
using TTreeState = std::map<std::string, TTreeEntry>;

// FNV-1a over every byte of the file at `path`; throws when it cannot be read.
inline std::uint64_t HashFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Fail("open", path);
    std::uint64_t hash = 1469598103934665603ULL;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            Fail("read", path);
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            hash ^= static_cast<unsigned char>(buffer[i]);
            hash *= 1099511628211ULL;
        }
    }
    ::close(fd);
    return hash;
}

// The state of every entry below `root`; the names in `skip` are left out where they stand at
// the top (with all below them).
inline void CaptureTreeInto(const std::string& root, const std::string& prefix,
                            const std::set<std::string>& skip, TTreeState& out) {
    ForEachEntry(root + (prefix.empty() ? "" : "/" + prefix), [&](const std::string& name) {
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        if (prefix.empty() && skip.count(name) != 0) return;
        const std::string path = root + "/" + relative;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) Fail("lstat", path);
        TTreeEntry entry;
        entry.mode = st.st_mode;
        entry.uid = st.st_uid;
        entry.gid = st.st_gid;
        entry.mtime = st.st_mtim;
        if (S_ISREG(st.st_mode)) {
            entry.size = static_cast<std::uint64_t>(st.st_size);
            entry.hash = HashFile(path);
        } else if (S_ISLNK(st.st_mode)) {
            std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) Fail("readlink", path);
            target.resize(static_cast<std::size_t>(n));
            entry.link = target;
        }
        out.emplace(relative, entry);
        if (S_ISDIR(st.st_mode)) CaptureTreeInto(root, relative, skip, out);
    });
}

inline TTreeState CaptureTree(const std::string& root, const std::set<std::string>& skip = {}) {
    TTreeState out;
    CaptureTreeInto(root, "", skip, out);
    return out;
}

struct TCompareTrees {
    bool allFolderTimes = false;         // every folder's time, for a tree that must not change
    std::set<std::string> timedFolders;  // these folders' times (those a patch creates)
    bool owners = true;
};

// A name as a readable line: control bytes and bytes above 0x7e as octal escapes.
inline std::string Shown(const std::string& name) {
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || byte == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

inline std::string ShownTime(const std::timespec& t) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
    return text;
}

// Every way `actual` differs from `expected`, one line each ("NAME: what: expected ..., found
// ..."); empty when they agree.
inline std::vector<std::string> TreeDifferences(const TTreeState& expected,
                                                const TTreeState& actual,
                                                const TCompareTrees& how = {}) {
    std::vector<std::string> out;
    const auto differ = [&](const std::string& name, const char* what, const std::string& want,
                            const std::string& found) {
        out.push_back(Shown(name) + ": " + what + ": expected " + want + ", found " + found);
    };
    for (const auto& [name, want] : expected) {
        const auto it = actual.find(name);
        if (it == actual.end()) {
            out.push_back(Shown(name) + ": missing");
            continue;
        }
        const TTreeEntry& found = it->second;
        if ((want.mode & S_IFMT) != (found.mode & S_IFMT)) {
            differ(name, "type", std::to_string(want.mode & S_IFMT),
                   std::to_string(found.mode & S_IFMT));
            continue;
        }
        const auto octal = [](mode_t mode) {
            char text[16];
            std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
            return std::string(text);
        };
        // A link's own permission bits mean nothing on Linux and cannot be set.
        if (!S_ISLNK(want.mode) && (want.mode & 07777) != (found.mode & 07777))
            differ(name, "mode", octal(want.mode), octal(found.mode));
        if (how.owners && (want.uid != found.uid || want.gid != found.gid))
            differ(name, "owner", std::to_string(want.uid) + ":" + std::to_string(want.gid),
                   std::to_string(found.uid) + ":" + std::to_string(found.gid));
        if (want.size != found.size)
            differ(name, "size", std::to_string(want.size), std::to_string(found.size));
        else if (want.hash != found.hash)
            differ(name, "bytes", "the same", "others");
        if (want.link != found.link) differ(name, "link", Shown(want.link), Shown(found.link));
        const bool timed =
            !S_ISDIR(want.mode) || how.allFolderTimes || how.timedFolders.count(name) != 0;
        if (timed &&
            (want.mtime.tv_sec != found.mtime.tv_sec || want.mtime.tv_nsec != found.mtime.tv_nsec))
            differ(name, "time", ShownTime(want.mtime), ShownTime(found.mtime));
    }
    for (const auto& [name, entry] : actual)
        if (expected.count(name) == 0) out.push_back(Shown(name) + ": not expected");
    return out;
}

// What a patch by content makes of `before` when the tree became `after`: `after`, but for the
// files and links that kept their type, bytes, target, mode and owner, which such a patch leaves
// out and which so keep their time before.
inline TTreeState ByContent(const TTreeState& before, const TTreeState& after) {
    TTreeState out = after;
    for (auto& [name, entry] : out) {
        const auto it = before.find(name);
        if (it == before.end() || S_ISDIR(entry.mode)) continue;
        const TTreeEntry& was = it->second;
        if (was.mode == entry.mode && was.uid == entry.uid && was.gid == entry.gid &&
            was.size == entry.size && was.hash == entry.hash && was.link == entry.link)
            entry.mtime = was.mtime;
    }
    return out;
}

// The folders of `after` that `before` lacks: those a patch from one to the other creates.
inline std::set<std::string> NewFolders(const TTreeState& before, const TTreeState& after) {
    std::set<std::string> out;
    for (const auto& [name, entry] : after) {
        const auto it = before.find(name);
        if (S_ISDIR(entry.mode) && (it == before.end() || !S_ISDIR(it->second.mode)))
            out.insert(name);
    }
    return out;
}

}  // namespace kestrune::test
