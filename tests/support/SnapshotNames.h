#pragma once

#include <string>
#include <vector>

#include "Snapshot.h"

namespace kestrune::test {

// The names of a snapshot's entries, in order.
inline std::vector<std::string> Names(const TSnapshot& snapshot) {
    std::vector<std::string> out;
    out.reserve(snapshot.Count());
    for (std::size_t i = 0; i < snapshot.Count(); ++i) out.emplace_back(snapshot.Name(i));
    return out;
}

}  // namespace kestrune::test
