/*
 * Implements TSnapshot's storage and lookups. Names go back to back into blocks that never grow;
 * each entry packs its block index and offset, its stamp and a folded hash worked out at append
 * time. Details, link targets and digests are kept beside the entries only when the snapshot keeps
 * details. Every change marks the index stale; BuildIndex or the next lookup then fills an
 * open-addressing table in which a later entry of the same folded name takes the slot and records
 * the one it hides. Lookups first try the entry after the last one found, and IndexOfSameFile
 * walks the chain of hidden entries to tell a case-only rename from a case twin.
 */
#include "Snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <functional>

#include "CaseFold.h"
#include "RelativePath.h"

namespace kestrune {

// The buffer is per thread so that each worker reuses its allocation; names that differ only in
// case get the same hash, since it is taken of the upper-cased text.
std::uint64_t TSnapshot::FoldedHash(std::string_view name) {
    thread_local std::string upper;
    upper.clear();
    AppendUpperCase(upper, name);
    return std::hash<std::string_view>{}(upper);
}

TSnapshot TSnapshot::WithDetails() {
    TSnapshot s;
    s.keepsDetails_ = true;
    return s;
}

void TSnapshot::Append(std::string_view name, const TEntryDetail& detail,
                       std::uint64_t foldedHash) {
    // A folder's stamp is 0, so its last-write time is never packed.
    const bool folder = (detail.mode & S_IFMT) == S_IFDIR;
    Append(name, detail, folder ? TStamp{0} : PackStamp(detail.lastWrite), foldedHash);
}

void TSnapshot::Append(std::string_view name, const TEntryDetail& detail, TStamp stamp,
                       std::uint64_t foldedHash) {
    const bool folder = (detail.mode & S_IFMT) == S_IFDIR;
    // The inner Append adds a default detail when details are kept; the line after it overwrites
    // that detail with what was read.
    if (folder && !keepsDetails_) return;  // a snapshot without details holds files only
    Append(name, folder ? TStamp{0} : stamp, foldedHash);
    if (keepsDetails_) details_.back() = detail;
}

void TSnapshot::Append(std::string_view name, const TEntryDetail& detail) {
    Append(name, detail, FoldedHash(name));
}

TSnapshot TSnapshot::Piece(bool keepsDetails) {
    TSnapshot s;
    s.keepsDetails_ = keepsDetails;
    // BlockFor doubles this with each new block, so a piece's blocks hold 4 KiB, 8 KiB and so on,
    // reaching the 1 MiB cap with its ninth block.
    s.nextBlockBytes_ = kPieceBlockBytes;
    return s;
}

void TSnapshot::AppendFrom(const TSnapshot& other) {
    AppendFrom(other, 0, other.Count());
}

void TSnapshot::AppendFrom(const TSnapshot& other, std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    const std::size_t first = entries_.size();
    for (std::size_t i = begin; i < end; ++i) {
        const std::string_view name = other.Name(i);
        std::string& block = BlockFor(name.size());
        // The offset is taken before the name is appended, so block.size() is where the name
        // starts; the third block (index 2) at byte 100 gives (2 << 32) | 100.
        const std::uint64_t offset = (std::uint64_t{blocks_.size() - 1} << 32) | block.size();
        entries_.push_back(
            {offset, static_cast<std::uint32_t>(name.size()), other.entries_[i].stamp});
        block.append(name);
    }
    const auto from = static_cast<std::ptrdiff_t>(begin);
    const auto to = static_cast<std::ptrdiff_t>(end);
    // The hashes are copied rather than worked out again, because other's hashes_ runs parallel to
    // its entries.
    hashes_.insert(hashes_.end(), other.hashes_.begin() + from, other.hashes_.begin() + to);
    IndexIsStale();
    // This runs after the entries are pushed, so the resize in AppendDetailsFrom sizes details_ to
    // the new entry count.
    AppendDetailsFrom(other, begin, end, first);
}

void TSnapshot::AppendFrom(TSnapshot&& other) {
    if (other.entries_.empty()) return;
    const std::size_t first = entries_.size();
    // The last block would otherwise keep its room unused behind the blocks taken over.
    TrimNames();
    // Each moved entry's block index is shifted by the number of blocks already held: with 3
    // blocks here, other's block 0 becomes block 3.
    const std::uint64_t base = std::uint64_t{blocks_.size()} << 32;
    blocks_.insert(blocks_.end(), std::make_move_iterator(other.blocks_.begin()),
                   std::make_move_iterator(other.blocks_.end()));
    // Keeps the larger growth step, so joining a piece does not drop a full-size snapshot back to
    // small blocks.
    nextBlockBytes_ = std::max(nextBlockBytes_, other.nextBlockBytes_);
    entries_.reserve(first + other.entries_.size());
    for (const Entry& e : other.entries_) entries_.push_back({e.offset + base, e.length, e.stamp});
    hashes_.insert(hashes_.end(), other.hashes_.begin(), other.hashes_.end());
    IndexIsStale();
    AppendDetailsFrom(other, 0, other.entries_.size(), first);
    // Leaves other empty, with its index marked stale.
    other.Clear();
}

void TSnapshot::TrimNames() {
    if (blocks_.empty()) return;
    std::string& block = blocks_.back();
    // A string that fits its own inline buffer would be moved into it, and would then move with
    // the list of blocks: padded past it, its names stay where they are.
    constexpr std::size_t kInline = 16;
    if (block.size() < kInline) block.resize(kInline);
    block.shrink_to_fit();
}

void TSnapshot::AppendDetailsFrom(const TSnapshot& other, std::size_t begin, std::size_t end,
                                  std::size_t first) {
    const auto from = static_cast<std::ptrdiff_t>(begin);
    const auto to = static_cast<std::ptrdiff_t>(end);
    if (!keepsDetails_) return;
    // When other keeps no details, each new entry gets a default detail, so details_ stays one per
    // entry.
    if (!other.keepsDetails_) {
        details_.resize(entries_.size());
        return;
    }
    details_.insert(details_.end(), other.details_.begin() + from, other.details_.begin() + to);
    // Links are few, and a piece's map small: look at each of its targets.
    for (const auto& [i, target] : other.linkTargets_) {
        // Renumbers the index: with begin 10 and first 50, other's entry 12 becomes entry 52;
        // targets outside [begin, end) are skipped.
        if (i >= begin && i < end) SetLinkTarget(first + (i - begin), target);
    }
    if (other.HasDigests()) {
        for (std::size_t i = begin; i < end; ++i) {
            if (const TDigest* digest = other.DigestOf(i)) SetDigest(first + (i - begin), *digest);
        }
    }
}

const TEntryDetail& TSnapshot::DetailOf(std::size_t i) const {
    // A snapshot without details returns this shared default, so callers always get a reference.
    static const TEntryDetail kNone{};
    return keepsDetails_ ? details_[i] : kNone;
}

bool TSnapshot::IsFolder(std::size_t i) const {
    return keepsDetails_ && (details_[i].mode & S_IFMT) == S_IFDIR;
}

bool TSnapshot::IsEmptyFolder(std::size_t i) const {
    if (!IsFolder(i)) return false;
    // A folder that is the last entry has nothing below it; otherwise only the next entry in walk
    // order can lie below it.
    if (i + 1 == entries_.size()) return true;
    return !IsBelow(Name(i + 1), Name(i));
}

const std::string* TSnapshot::LinkTargetOf(std::size_t i) const {
    if (linkTargets_.empty()) return nullptr;
    const auto it = linkTargets_.find(static_cast<std::uint32_t>(i));
    return it == linkTargets_.end() ? nullptr : &it->second;
}

void TSnapshot::SetLinkTarget(std::size_t i, std::string target) {
    // A snapshot without details drops the target.
    if (keepsDetails_) linkTargets_[static_cast<std::uint32_t>(i)] = std::move(target);
}

const TDigest* TSnapshot::DigestOf(std::size_t i) const {
    // hasDigest_ is sized only when a digest is set, so entries appended after that lie past its
    // end and read as having none.
    return i < hasDigest_.size() && hasDigest_[i] ? &digests_[i] : nullptr;
}

void TSnapshot::SetDigest(std::size_t i, const TDigest& digest) {
    if (!keepsDetails_) return;
    // Grows both vectors to the entry count on the first digest, and again when entries were
    // appended since.
    if (digests_.size() < entries_.size()) {
        digests_.resize(entries_.size());
        hasDigest_.resize(entries_.size(), false);
    }
    digests_[i] = digest;
    hasDigest_[i] = true;
}

void TSnapshot::HoldDigests() {
    if (!keepsDetails_ || !digests_.empty()) return;
    // At least one slot, so HasDigests is true even for an empty snapshot.
    digests_.resize(std::max<std::size_t>(entries_.size(), 1));
    hasDigest_.resize(digests_.size(), false);
}

void TSnapshot::Append(std::string_view name, TStamp stamp) {
    Append(name, stamp, FoldedHash(name));
}

std::string& TSnapshot::BlockFor(std::size_t length) {
    // A new block is started when the room left in the last one cannot hold the name; a name
    // longer than nextBlockBytes_ gets a block of its own length.
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < length) {
        blocks_.emplace_back().reserve(std::max(nextBlockBytes_, length));
        // The step is capped at kBlockBytes, so a default snapshot keeps 1 MiB blocks.
        nextBlockBytes_ = std::min(nextBlockBytes_ * 2, kBlockBytes);
    }
    return blocks_.back();
}

void TSnapshot::Append(std::string_view name, TStamp stamp, std::uint64_t foldedHash) {
    std::string& block = BlockFor(name.size());
    const std::uint64_t offset = (std::uint64_t{blocks_.size() - 1} << 32) | block.size();
    entries_.push_back({offset, static_cast<std::uint32_t>(name.size()), stamp});
    block.append(name);
    hashes_.push_back(foldedHash);
    if (keepsDetails_) details_.emplace_back();
    IndexIsStale();
}

std::string_view TSnapshot::Name(std::size_t i) const {
    const Entry& e = entries_[i];
    // Unpacks the offset written by Append: the high 32 bits pick the block, the low 32 bits give
    // the byte within it.
    return {blocks_[e.offset >> 32].data() + (e.offset & 0xFFFFFFFFu), e.length};
}

void TSnapshot::ForgetContents() {
    linkTargets_ = {};
    digests_ = {};
    hasDigest_ = {};
}

void TSnapshot::Reserve(std::size_t count) {
    entries_.reserve(count);
    hashes_.reserve(count);
    if (keepsDetails_) details_.reserve(count);
}

void TSnapshot::Clear() {
    blocks_.clear();
    entries_.clear();
    hashes_.clear();
    slots_.clear();
    shadowed_.clear();
    hidden_.clear();
    details_.clear();
    linkTargets_.clear();
    digests_.clear();
    hasDigest_.clear();
    tree_.clear();
    // The guess is reset so that it cannot point past the now empty entries.
    nextGuess_ = 0;
    IndexIsStale();
}

std::size_t TSnapshot::MemoryBytes() const {
    std::size_t names = 0;
    // Counts capacity rather than size, so reserved room is included; the bit vectors are counted
    // as 8 entries per byte.
    for (const std::string& block : blocks_) names += block.capacity();
    return names + entries_.capacity() * sizeof(Entry) +
           hashes_.capacity() * sizeof(std::uint64_t) + slots_.capacity() * sizeof(std::uint32_t) +
           shadowed_.capacity() / 8 + details_.capacity() * sizeof(TEntryDetail) +
           digests_.capacity() * sizeof(TDigest) + hasDigest_.capacity() / 8;
}

bool TSnapshot::BuildIndex(const std::function<bool()>& between) const {
    // A few hundred microseconds a step on a large snapshot, whose table lies far beyond the
    // caches; the step's look at the clock is lost in it.
    constexpr std::size_t kStep = 4096;
    while (!indexValid_) {
        PlaceInIndex(std::min(entries_.size(), indexed_ + kStep));
        // between is not called after the step that completes the index, and an empty between lets
        // the build run to the end.
        if (!indexValid_ && between && !between()) return false;
    }
    return true;
}

void TSnapshot::PlaceInIndex(std::size_t end) const {
    const std::size_t n = entries_.size();
    if (indexed_ == 0) {
        // At most half full, so probe runs stay short.
        slots_.assign(std::bit_ceil(n * 2 + 2), 0);
        shadowed_.assign(n, false);
        hidden_.clear();
    }
    const std::size_t mask = slots_.size() - 1;
    // The table is far larger than the caches: ask for each entry's slot a little ahead.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = indexed_; i < end; ++i) {
        if (i + kAhead < n) __builtin_prefetch(&slots_[hashes_[i + kAhead] & mask], 1);
        const std::uint64_t h = hashes_[i];
        // Linear probing that wraps through the mask; it always reaches a free slot because the
        // table is at most half full.
        for (std::size_t s = h & mask;; s = (s + 1) & mask) {
            const std::uint32_t held = slots_[s];
            if (held == 0) {
                slots_[s] = static_cast<std::uint32_t>(i + 1);
                break;
            }
            // A later entry of the same name takes the slot: lookups return the highest index.
            if (hashes_[held - 1] == h && SameNameIgnoringCase(Name(held - 1), Name(i))) {
                slots_[s] = static_cast<std::uint32_t>(i + 1);
                shadowed_[held - 1] = true;
                // For example, "A.txt" at 3 and then "a.TXT" at 7: the slot holds 8, entry 3 is
                // shadowed, and hidden_[7] = 3.
                hidden_.emplace(static_cast<std::uint32_t>(i), held - 1);
                break;
            }
        }
    }
    // After a partial step indexValid_ stays false, and the next call resumes from indexed_.
    indexed_ = end;
    if (indexed_ < n) return;
    nextGuess_ = 0;
    indexValid_ = true;
}

std::optional<std::size_t> TSnapshot::IndexOf(std::string_view name) const {
    if (entries_.empty()) return std::nullopt;
    // A lookup finishes any partial build in one go, with no between calls.
    if (!indexValid_) PlaceInIndex(entries_.size());
    // An entry spelled exactly the same that no later entry hides is the one the index would find.
    const std::size_t guess = nextGuess_;
    if (guess < entries_.size() && !shadowed_[guess] && Name(guess) == name) {
        nextGuess_ = guess + 1;
        return guess;
    }
    thread_local std::string key;
    key.clear();
    AppendUpperCase(key, name);
    // Hashing the upper-cased key gives the same value as FoldedHash(name), which is what the
    // slots are keyed by.
    const std::optional<std::size_t> found = Head(name, key, std::hash<std::string_view>{}(key));
    if (found) nextGuess_ = *found + 1;
    return found;
}

std::optional<std::size_t> TSnapshot::Head(std::string_view name, const std::string& key,
                                           std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
        const std::uint32_t held = slots_[s];
        if (held == 0) return std::nullopt;
        // Entries whose hashes differ are skipped without comparing names.
        if (hashes_[held - 1] != hash) continue;
        const std::string_view candidate = Name(held - 1);
        // The exact spelling is checked first, which saves upper-casing the candidate.
        if (candidate == name || UpperCase(candidate) == key) return held - 1;
    }
}

std::optional<std::size_t> TSnapshot::Hidden(std::size_t i) const {
    if (hidden_.empty()) return std::nullopt;  // the usual case, at no cost
    const auto it = hidden_.find(static_cast<std::uint32_t>(i));
    if (it == hidden_.end()) return std::nullopt;
    return it->second;
}

bool TSnapshot::HoldsExactly(std::string_view name) const {
    // Walks the chain from the highest index down, through each entry that hid another.
    for (std::optional<std::size_t> i = IndexOf(name); i; i = Hidden(*i)) {
        if (Name(*i) == name) return true;
    }
    return false;
}

std::optional<std::size_t> TSnapshot::IndexOfSameFile(std::string_view name,
                                                      const TSnapshot& other) const {
    bool stopped = false;
    // With no between, other's index is built in one go and the stopped flag is ignored.
    return IndexOfSameFile(name, other, {}, stopped);
}

std::optional<std::size_t> TSnapshot::IndexOfSameFile(std::string_view name, const TSnapshot& other,
                                                      const std::function<bool()>& between,
                                                      bool& stopped) const {
    const std::optional<std::size_t> head = IndexOf(name);
    // The usual case: one entry of that name, whatever its case, spelled the same.
    if (!head || (Name(*head) == name && !Hidden(*head))) return head;
    // First pass: an entry spelled exactly as name, found anywhere in the chain.
    for (std::optional<std::size_t> i = head; i; i = Hidden(*i)) {
        if (Name(*i) == name) {
            nextGuess_ = *i + 1;
            return i;
        }
    }
    if (!other.BuildIndex(between)) {
        stopped = true;
        return std::nullopt;
    }
    // Second pass: with "X.dat" here and only "x.dat" in other, X.dat counts as renamed in case
    // and is returned; if other also holds "X.dat", that entry is matched by its own twin instead
    // and is skipped.
    for (std::optional<std::size_t> i = head; i; i = Hidden(*i)) {
        if (!other.HoldsExactly(Name(*i))) {
            nextGuess_ = *i + 1;
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace kestrune
