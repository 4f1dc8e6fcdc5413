#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "Snapshot.h"

namespace kestrune {

// The rules that decide whether a file found in both snapshots changed. Each compares entry k of
// `before` with entry j of `after`, the same file by TSnapshot::IndexOfSameFile.
enum class TChangeRule {
    // The stamps differ: the window's default rule. Two-second slots of the last-write time;
    // nothing else.
    Stamp,
    // The type, the size or the last-write time to the nanosecond differs: what `mtree -f -p`
    // verifies. Needs snapshots with details.
    Time,
    // The bytes differ, by their SHA-256 digests: a file re-stamped with the same bytes is
    // unchanged. A link changed when its target did; any entry changed when its type did; a file
    // without a digest on either side counts as changed. Needs snapshots with details and, for
    // the files of `after` that `before` holds with the same size, digests.
    Content,
};

// Each rule's name, as the command line takes it; the one place the names are spelled.
struct TChangeRuleName {
    std::string_view name;
    TChangeRule rule;
};
inline constexpr TChangeRuleName kChangeRuleNames[] = {
    {"stamp", TChangeRule::Stamp},
    {"time", TChangeRule::Time},
    {"content", TChangeRule::Content},
};

// The rule of that name; nothing when there is none.
std::optional<TChangeRule> ChangeRuleNamed(std::string_view name);

bool StampChanged(const TSnapshot& before, std::size_t k, const TSnapshot& after, std::size_t j);
bool TimeChanged(const TSnapshot& before, std::size_t k, const TSnapshot& after, std::size_t j);
bool ContentChanged(const TSnapshot& before, std::size_t k, const TSnapshot& after, std::size_t j);

// The rule's function.
bool Changed(TChangeRule rule, const TSnapshot& before, std::size_t k, const TSnapshot& after,
             std::size_t j);

// True when the content rule needs the digest of entry j of `after`, which is the same file as
// entry k of `before`: both are regular files of one size and `before` holds a digest. Every other
// case the rule settles without reading the file, and a file of that size may have been rewritten
// with its old time, so it is never skipped.
bool NeedsDigest(const TSnapshot& before, std::size_t k, const TSnapshot& after, std::size_t j);

}  // namespace kestrune
