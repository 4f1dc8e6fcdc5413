/*
 * Each function walks the name's components once and sorts each with KindOf: one looks for a "..",
 * one for the first component that is not a plain name, and one rebuilds the name from its plain
 * components only.
 */
#include "RelativePath.h"

namespace kestrune {

bool ClimbsOut(std::string_view name) {
    for (const std::string_view part : Components(name)) {
        if (KindOf(part) == TComponentKind::Up) return true;
    }
    return false;
}

TComponentKind FirstFault(std::string_view name) {
    for (const std::string_view part : Components(name)) {
        if (const TComponentKind kind = KindOf(part); kind != TComponentKind::Name) return kind;
    }
    return TComponentKind::Name;
}

std::string PlaceOf(std::string_view name) {
    std::string place;
    place.reserve(name.size());
    for (const std::string_view part : Components(name)) {
        // Empty, "." and ".." components are all skipped, so "./a//b/" gives "a/b", and "a/../b"
        // also gives "a/b".
        if (KindOf(part) != TComponentKind::Name) continue;
        if (!place.empty()) place.push_back('/');
        place.append(part);
    }
    return place;
}

}  // namespace kestrune
