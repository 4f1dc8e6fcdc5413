#include "Snapshot.h"

#include <bit>
#include <functional>

#include "CaseFold.h"

namespace kestrune {

namespace {

std::uint64_t HashOfUpperCase(std::string_view name, std::string& scratch) {
    scratch.clear();
    AppendUpperCase(scratch, name);
    return std::hash<std::string_view>{}(scratch);
}

}  // namespace

void TSnapshot::Append(std::string_view name, TStamp stamp) {
    entries_.push_back({names_.size(), static_cast<std::uint32_t>(name.size()), stamp});
    names_.append(name);
    indexValid_ = false;
}

std::string_view TSnapshot::Name(std::size_t i) const {
    const Entry& e = entries_[i];
    return {names_.data() + e.offset, e.length};
}

void TSnapshot::Clear() {
    names_.clear();
    entries_.clear();
    slots_.clear();
    hashes_.clear();
    indexValid_ = false;
}

std::size_t TSnapshot::MemoryBytes() const {
    return names_.capacity() + entries_.capacity() * sizeof(Entry) +
           slots_.capacity() * sizeof(std::uint32_t) + hashes_.capacity() * sizeof(std::uint64_t);
}

void TSnapshot::BuildIndex() const {
    const std::size_t n = entries_.size();
    // At most half full, so probe runs stay short.
    slots_.assign(std::bit_ceil(n * 2 + 2), 0);
    hashes_.resize(n);
    const std::size_t mask = slots_.size() - 1;
    std::string scratch;
    std::string other;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t h = HashOfUpperCase(Name(i), scratch);
        hashes_[i] = h;
        for (std::size_t s = h & mask;; s = (s + 1) & mask) {
            const std::uint32_t held = slots_[s];
            if (held == 0) {
                slots_[s] = static_cast<std::uint32_t>(i + 1);
                break;
            }
            // A later entry of the same name takes the slot: lookups return the highest index.
            if (hashes_[held - 1] == h) {
                other.clear();
                AppendUpperCase(other, Name(held - 1));
                if (other == scratch) {
                    slots_[s] = static_cast<std::uint32_t>(i + 1);
                    break;
                }
            }
        }
    }
    indexValid_ = true;
}

std::ptrdiff_t TSnapshot::IndexOf(std::string_view name) const {
    if (entries_.empty()) return -1;
    if (!indexValid_) BuildIndex();
    thread_local std::string key;
    thread_local std::string candidate;
    const std::uint64_t h = HashOfUpperCase(name, key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
        const std::uint32_t held = slots_[s];
        if (held == 0) return -1;
        if (hashes_[held - 1] != h) continue;
        candidate.clear();
        AppendUpperCase(candidate, Name(held - 1));
        if (candidate == key) return static_cast<std::ptrdiff_t>(held - 1);
    }
}

}  // namespace kestrune
