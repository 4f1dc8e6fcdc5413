#pragma once

#include <iterator>
#include <string_view>

#include "RelativePath.h"  // FolderPart, for the callers

namespace kestrune {

// Calls `visit` with each folder of `folder` that `last` does not hold too, outermost first, each
// as its whole relative path; both are relative folder paths without a trailing "/", empty for
// the top. In walk order these are the folders a listing enters between an entry of `last` and
// one of `folder`: "a/b" after "a/c" visits nothing but "a/b"; "x/y" after "a" visits "x", "x/y".
template <typename TVisit>
void ForEachNewFolder(std::string_view folder, std::string_view last, TVisit&& visit) {
    // Past the folders the two share: their first components, as long as they are alike.
    auto mine = Components(folder).begin();
    auto theirs = Components(last).begin();
    while (mine != std::default_sentinel && theirs != std::default_sentinel && *mine == *theirs) {
        ++mine;
        ++theirs;
    }
    for (; mine != std::default_sentinel; ++mine) visit(Through(folder, *mine));
}

}  // namespace kestrune
