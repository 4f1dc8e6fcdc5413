#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestrune {

// A set of names for a load that keeps a few thousand of a million entries: most names it does
// not hold are turned away by a filter of bits keyed on a few of their bytes, before any hash of
// the whole name or any look into the set. A name the filter lets through is looked up exactly.
class TNameSet {
  public:
    void Add(std::string_view name);
    bool Contains(std::string_view name) const;
    std::size_t Size() const { return names_.size(); }

  private:
    struct THash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const {
            return std::hash<std::string_view>{}(name);
        }
    };

    // A cheap mix of the name's length and of eight bytes at each end and in the middle, which
    // tell apart most names of one tree.
    static std::uint64_t Sketch(std::string_view name);
    // The filter's two bits for a name's sketch.
    std::pair<std::size_t, std::size_t> BitsOf(std::uint64_t sketch) const;
    void Mark(std::uint64_t sketch);
    void Refilter();

    std::unordered_set<std::string, THash, std::equal_to<>> names_;
    std::vector<std::uint64_t> bits_;  // a power of two of words
};

}  // namespace kestrune
