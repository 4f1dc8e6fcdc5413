#include <vector>

#include "CaseFold.h"
#include "Mask.h"
#include "Utf8.h"

namespace kestrune {

namespace {

// A byte that is not UTF-8 becomes a unit of its own, beyond every code point.
constexpr char32_t kRawByte = 0x110000;

std::vector<char32_t> UpperCaseUnits(std::string_view text) {
    const std::string upper = UpperCase(text);
    std::vector<char32_t> units;
    units.reserve(upper.size());
    for (std::size_t i = 0; i < upper.size();) {
        char32_t cp;
        const std::size_t len = DecodeUtf8(std::string_view(upper).substr(i), cp);
        units.push_back(len ? cp : kRawByte + static_cast<unsigned char>(upper[i]));
        i += len ? len : 1;
    }
    return units;
}

// "*" takes any run of units, "?" any one; every other unit stands for itself.
bool Glob(const std::vector<char32_t>& name, const std::vector<char32_t>& mask) {
    std::size_t n = 0, m = 0;
    std::size_t starMask = std::string::npos, starName = 0;
    while (n < name.size()) {
        // The mask's "*" is a wildcard first, even where the name holds a "*" too.
        if (m < mask.size() && mask[m] == U'*') {
            starMask = m++;
            starName = n;
        } else if (m < mask.size() && (mask[m] == U'?' || mask[m] == name[n])) {
            ++n, ++m;
        } else if (starMask != std::string::npos) {
            m = starMask + 1;  // let the last star take one more unit
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == U'*') ++m;
    return m == mask.size();
}

}  // namespace

bool MatchesEveryName(std::string_view mask) {
    return mask == "*" || mask == "*.*";
}

bool MatchesMask(std::string_view name, std::string_view mask) {
    if (MatchesEveryName(mask)) return true;
    const auto nameUnits = UpperCaseUnits(name);
    auto maskUnits = UpperCaseUnits(mask);
    if (Glob(nameUnits, maskUnits)) return true;
    // "name.*" also matches "name" without any dot.
    const bool endsInDotStar = mask.size() >= 2 && mask.ends_with(".*");
    if (endsInDotStar && name.find('.') == std::string_view::npos) {
        maskUnits.resize(maskUnits.size() - 2);
        return Glob(nameUnits, maskUnits);
    }
    return false;
}

}  // namespace kestrune
