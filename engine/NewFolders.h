#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kestrune {

// The folder that holds `name`, a relative path: the text before its last "/", empty for a name
// at the top.
inline std::string_view FolderPart(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

// Calls `visit` with each folder of `folder` that `last` does not hold too, outermost first, each
// as its whole relative path; both are relative folder paths without a trailing "/", empty for
// the top. In walk order these are the folders a listing enters between an entry of `last` and
// one of `folder`: "a/b" after "a/c" visits nothing but "a/b"; "x/y" after "a" visits "x", "x/y".
template <typename TVisit>
void ForEachNewFolder(std::string_view folder, std::string_view last, TVisit&& visit) {
    // The length of the folders the two share: where both end a component at the same place with
    // the same text before it.
    std::size_t shared = 0;
    const std::size_t limit = std::min(folder.size(), last.size());
    for (std::size_t k = 0; k <= limit; ++k) {
        const bool endA = k == folder.size() || folder[k] == '/';
        const bool endB = k == last.size() || last[k] == '/';
        if (endA && endB) shared = k;
        if (k == limit || folder[k] != last[k]) break;
    }
    for (std::size_t end = shared; end < folder.size();) {
        end = folder.find('/', end + 1);
        if (end == std::string_view::npos) end = folder.size();
        visit(folder.substr(0, end));
    }
}

}  // namespace kestrune
