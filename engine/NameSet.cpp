/*
 * Implements TNameSet as an exact set of names with a bit filter in front of it. Add marks the two
 * bits a name's sketch picks, and rebuilds the filter at double size once the names outgrow 16
 * bits each. Contains tests both bits before any exact lookup.
 */
#include "NameSet.h"

#include <cstring>

namespace kestrune {

namespace {

// Bits of the filter a name: at 16, two bits a name turn away all but a few in a thousand.
constexpr std::size_t kBitsPerName = 16;
// The filter has at least 4096 bits, so its size stays a power of two and BitsOf can mask with
// size minus one.
constexpr std::size_t kFewestWords = 64;

std::uint64_t Load8(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

}  // namespace

std::uint64_t TNameSet::Sketch(std::string_view name) {
    constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15u;
    std::uint64_t h = (name.size() + 1) * kMix;
    if (name.size() >= 8) {
        h ^= Load8(name.data());
        h = (h ^ (h >> 31)) * kMix;
        // The middle load starts at size/2 - 4; for a 10-byte name the three loads start at 0, 1
        // and 2 and overlap.
        h ^= Load8(name.data() + name.size() / 2 - 4);
        h = (h ^ (h >> 31)) * kMix;
        h ^= Load8(name.data() + name.size() - 8);
    } else {
        std::uint64_t word = 0;
        std::memcpy(&word, name.data(), name.size());
        h ^= word;
    }
    h = (h ^ (h >> 29)) * kMix;
    return h ^ (h >> 32);
}

std::pair<std::size_t, std::size_t> TNameSet::BitsOf(std::uint64_t sketch) const {
    const std::size_t mask = bits_.size() * 64 - 1;
    // The sketch's low and high halves pick the two bits.
    return {static_cast<std::size_t>(sketch) & mask, static_cast<std::size_t>(sketch >> 32) & mask};
}

void TNameSet::Mark(std::uint64_t sketch) {
    const auto [one, two] = BitsOf(sketch);
    for (const std::size_t bit : {one, two}) bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void TNameSet::Refilter() {
    std::size_t words = kFewestWords;
    while (words * 64 < names_.size() * kBitsPerName) words *= 2;
    bits_.assign(words, 0);
    for (const std::string& name : names_) Mark(Sketch(name));
}

void TNameSet::Add(std::string_view name) {
    // A duplicate leaves the filter as it is.
    if (!names_.emplace(name).second) return;
    if (bits_.size() * 64 < names_.size() * kBitsPerName) {
        Refilter();
    } else {
        Mark(Sketch(name));
    }
}

bool TNameSet::Contains(std::string_view name) const {
    // Before the first Add there is no filter and nothing is held.
    if (bits_.empty()) return false;
    const auto [one, two] = BitsOf(Sketch(name));
    const auto set = [this](std::size_t bit) { return (bits_[bit / 64] >> (bit % 64) & 1) != 0; };
    return set(one) && set(two) && names_.contains(name);
}

}  // namespace kestrune
