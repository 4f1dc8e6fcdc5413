#pragma once

#include <sys/types.h>

#include <charconv>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "Snapshot.h"
#include "SnapshotFile.h"

namespace kestrune {

// The text of a snapshot file's lines (SnapshotFile.h) both ways, shared by its load
// (SnapshotLoad.cpp) and its writing (SnapshotWrite.cpp): the marks, and each value's form. The
// ones other parts use (AppendEscapedName, FormatFileTime, ParseFileTime, FormatDigest) are
// declared in SnapshotFile.h.

constexpr std::string_view kFirstLine = "#mtree";
constexpr std::string_view kMarkLine = "#kestrune-snapshot 1";
constexpr std::string_view kEndPrefix = "#kestrune-entries ";
// The header comment that names the tree, as `mtree -c` writes it.
constexpr std::string_view kTreePrefix = "#\t   tree: ";

// Undoes the escapes of vis(3) that mtree writers use. Nothing when `raw` holds a backslash that
// starts none of them; NulInName when `raw` holds a NUL byte or an escape stands for one.
std::optional<TSnapshotFault> Unescape(std::string_view raw, std::string& out);

// Whether `type` is a `type=` value that mtree knows.
bool IsKnownType(std::string_view type);

// The file type bits (S_IFREG...) of a known `type=` value.
std::uint32_t ModeOfType(std::string_view type);

// 64 hexadecimal digits, either case.
std::optional<TDigest> ParseDigest(std::string_view hex);

// `value` in decimal, appended to `out`.
template <typename T>
void AppendNumber(std::string& out, T value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// `time=`'s value for `time`, appended to `out`.
void AppendFileTime(std::string& out, const std::timespec& time);

// The `type=` value of a file type; nothing for a folder or a type that mtree does not know.
const char* TypeName(mode_t mode);

}  // namespace kestrune
