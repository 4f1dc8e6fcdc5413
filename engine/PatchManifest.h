#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Snapshot.h"

namespace kestrune {

// The manifest of a patch in one file: the archive's first entry, `.kestrune-patch` at its top,
// naming every path the patch touches with what it held before and what the patch brings:
//
//     #kestrune-patch 1
//     #tree /opt/app
//     #before digests
//     bin/tool add type=file mode=0755 size=12 time=1700000000.5 sha256digest=…
//     etc/app.conf replace type=file mode=0644 size=12 time=… sha256digest=… before.type=file
//         before.size=10 before.time=… before.sha256digest=…      (one line)
//     lib/old.so remove before.type=file before.size=10 before.time=… before.sha256digest=…
//     share/new/ folder type=dir mode=0755 time=…
//     lib/current add type=link link=libapp.so.2
//     old/ remove before.type=dir
//     #kestrune-entries 6
//
// One line a path, in the archive's order; the name comes first, escaped as the snapshot file
// escapes names (AppendEscapedName), and a folder's name ends in "/" (a `folder` line, a removed
// folder, a type change to or from a folder). Then the action, then the keywords in the snapshot
// file's forms: `type=` (file, link, dir), `mode=` (the permission bits in octal), `size=`,
// `time=` (SECONDS.NANOSECONDS), `sha256digest=` (64 hexadecimal digits) and `link=` (the
// target, escaped as names are), each for the state after; the same behind `before.` for what
// the snapshot recorded of the path before. `#before digests` says the snapshot held digests
// (a file's before state then has its digest where one was worked out), `#before times` that it
// held none: the before state can only be checked by type, size and time. The last line counts
// the entries, so that a manifest cut short is refused.

constexpr std::string_view kPatchManifestName = ".kestrune-patch";

enum class TPatchAction {
    Add,      // a path absent before: `after` only
    Replace,  // a path that held something else, of the same type or another: both
    Remove,   // a path the patch removes: `before` only; it has no entry in the archive
    Folder,   // a folder the patch creates: `after`, of type dir
};

// What a path holds: a file (size, digest), a link (target) or a folder; its mode's permission
// bits; its last-write time where known.
struct TPatchState {
    std::uint32_t mode = 0;         // st_mode: type and permission bits
    std::uint64_t size = 0;         // files
    std::optional<TDigest> digest;  // files, where known
    std::optional<std::timespec> lastWrite;
    std::string linkTarget;  // links
};

struct TPatchEntry {
    std::string name;  // relative, as the list has it; a folder's ends in "/"
    TPatchAction action;
    std::optional<TPatchState> before;  // Replace, Remove
    std::optional<TPatchState> after;   // Add, Replace, Folder
};

struct TPatchManifest {
    std::string tree;  // the folder the patch was packed from, as the snapshot names it
    bool beforeDigests = false;
    std::vector<TPatchEntry> entries;
};

// The manifest's text, as above. A state writes the keywords it holds: `size=` and
// `sha256digest=` for a file (the digest where known), `link=` for a link, `mode=` where it has
// permission bits, `time=` where known.
std::string FormatPatchManifest(const TPatchManifest&);

// The manifest, or the 1-based line that is wrong and why (a manifest cut short: the line after
// its last).
struct TManifestFault {
    std::size_t line;
    std::string why;
};

// Reads a manifest that FormatPatchManifest wrote. Refused: a first line other than
// "#kestrune-patch 1", a missing `#tree` or `#before` line, a name that is empty, absolute, climbs
// out (".."), names nothing in a component ("a//b", "./a") or holds a bad escape, an unknown
// action or keyword, a keyword twice, a value not in its form, a state its action does not take
// or lacks (a file after without its size and digest, a link without its target, a folder
// action whose type is not dir, a name ending in "/" whose type is not dir), anything after the
// count line, and a count other than the lines'.
std::variant<TPatchManifest, TManifestFault> ParsePatchManifest(std::string_view text);

}  // namespace kestrune
