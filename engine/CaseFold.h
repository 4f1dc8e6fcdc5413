#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

// Appends `name` to `out` with every letter upper-cased by the Unicode simple case mapping
// (Latin, Cyrillic, Greek and the rest). Bytes that are not valid UTF-8 are copied as they are,
// so such names compare byte for byte.
void AppendUpperCase(std::string& out, std::string_view name);

// The upper-cased form of `name`, as AppendUpperCase makes it.
std::string UpperCase(std::string_view name);

// True when the two names are equal once both are upper-cased.
bool SameNameIgnoringCase(std::string_view a, std::string_view b);

}  // namespace kestrune
