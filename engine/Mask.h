#pragma once

#include <string_view>

namespace kestrune {

// The folder mask's wildcard rule: "*" matches any run of characters, "?" any one, case is
// ignored, and a mask ending in ".*" also matches names without a dot, so "*.*" matches every
// name.
bool MatchesMask(std::string_view name, std::string_view mask);

// True for the masks that match every name whatever it is, which the walk need not test.
bool MatchesEveryName(std::string_view mask);

}  // namespace kestrune
