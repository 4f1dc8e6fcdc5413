/*
 * Turns export outcomes into forms tests can compare and print: failure reasons as names for gtest
 * messages, failures as (line, name, reason) tuples, and plain-text rows that FormatOutcome writes
 * and ParseFailures reads back in the same field order. It also inspects paths without following
 * symbolic links, builds repeatable byte patterns for file contents, and compares contents by size
 * and first difference only.
 */
#pragma once

// Helpers shared by the export's tests: failure reasons by name, outcomes as comparable rows,
// and a text form of an outcome that a child process can hand back.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Export.h"

namespace kestrune {

// Covers every enumerator, so each reason prints by name.
inline const char* ReasonName(TCopyFailure reason) {
    switch (reason) {
        case TCopyFailure::MissingSource:
            return "MissingSource";
        case TCopyFailure::Unreadable:
            return "Unreadable";
        case TCopyFailure::FolderNotCreated:
            return "FolderNotCreated";
        case TCopyFailure::NotWritable:
            return "NotWritable";
        case TCopyFailure::ReadOnlyKept:
            return "ReadOnlyKept";
        case TCopyFailure::Refused:
            return "Refused";
        case TCopyFailure::NotRegularFile:
            return "NotRegularFile";
        case TCopyFailure::ThroughLink:
            return "ThroughLink";
        case TCopyFailure::InvalidName:
            return "InvalidName";
        case TCopyFailure::Changed:
            return "Changed";
        case TCopyFailure::NotUtf8:
            return "NotUtf8";
    }
    // Reached only for a value outside the enumerators, such as a number cast from a child's row.
    return "?";
}

// gtest finds this overload through the enum's namespace, so failed assertions show reason names
// instead of raw integers.
inline void PrintTo(TCopyFailure reason, std::ostream* out) {
    *out << ReasonName(reason);
}

namespace test {

using TFailure = std::tuple<std::size_t, std::string, TCopyFailure>;

// Keeps line, name and reason but drops the errno, so expectations compare equal whatever error
// code the system reported.
inline std::vector<TFailure> Failures(const TExportOutcome& outcome) {
    std::vector<TFailure> out;
    for (const auto& f : outcome.failures) out.emplace_back(f.line, f.name, f.reason);
    return out;
}

// lstat reports a link itself rather than its target; on failure the test continues with a zeroed
// struct after a non-fatal failure.
inline struct stat StatOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "no " << path;
    return st;
}

// readlink does not add a terminating NUL, so the string is built from exactly n bytes.
inline std::string ReadLink(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string("<not a link>") : std::string(buffer, static_cast<std::size_t>(n));
}

// The fixed seed makes every call with the same size return the same bytes, and taking the top
// byte of each step avoids the short cycles of the low bits.
inline std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The failures of an export, one a line, for failure messages.
inline std::string Describe(const TExportOutcome& outcome) {
    std::ostringstream out;
    if (outcome.error) out << "error: cannot create the destination\n";
    for (const auto& f : outcome.failures) {
        out << "  line " << f.line << " \"" << f.name << "\": " << ReasonName(f.reason) << " ("
            << std::strerror(f.error) << ")\n";
    }
    return out.str();
}

// Parses "line reason errno" rows written by a child.
inline std::vector<TFailure> ParseFailures(const std::string& text,
                                           std::vector<int>* errors = nullptr) {
    std::vector<TFailure> out;
    std::istringstream in(text);
    std::size_t line = 0;
    int reason = 0, error = 0;
    std::string name;
    // Fields come in FormatOutcome's order, and the name is read as one whitespace-free word;
    // reading stops at the first row that does not parse.
    while (in >> line >> reason >> error >> name) {
        out.emplace_back(line, name, static_cast<TCopyFailure>(reason));
        if (errors) errors->push_back(error);
    }
    return out;
}

// Compares two file contents without printing them, which for large files would drown the report.
inline ::testing::AssertionResult SameContents(const std::optional<std::string>& actual,
                                               const std::optional<std::string>& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    if (!actual || !expected)
        return ::testing::AssertionFailure() << (actual ? "unexpected file" : "no file");
    std::size_t at = 0;
    while (at < actual->size() && at < expected->size() && (*actual)[at] == (*expected)[at]) ++at;
    return ::testing::AssertionFailure() << actual->size() << " bytes instead of "
                                         << expected->size() << ", first difference at byte " << at;
}

inline std::string FormatOutcome(const TExportOutcome& outcome) {
    std::ostringstream out;
    for (const auto& f : outcome.failures) {
        // The reason goes out as its integer value, which ParseFailures casts back to the enum.
        out << f.line << ' ' << static_cast<int>(f.reason) << ' ' << f.error << ' ' << f.name
            << '\n';
    }
    return out.str();
}

}  // namespace test
}  // namespace kestrune
