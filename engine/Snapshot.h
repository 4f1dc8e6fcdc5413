#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Stamp.h"

namespace kestrune {

// What the walk read of an entry besides its stamp, as the file system gave it, or what a snapshot
// file recorded of it.
struct TEntryDetail {
    std::timespec lastWrite{};
    std::uint64_t size = 0;  // kSizeUnknown where a snapshot file gave none
    std::uint32_t mode = 0;  // st_mode: the type and the permission bits; 0 for an unknown type

    static constexpr std::uint64_t kSizeUnknown = ~std::uint64_t{0};
};

// A SHA-256 digest of a file's bytes.
using TDigest = std::array<std::uint8_t, 32>;

// One snapshot of a folder tree: an ordered list of entries, each a relative name and its stamp.
// Entries keep the order in which they were appended and duplicates are kept. Lookups ignore
// letter case and go through a hash index that is built on the first lookup after a change, or
// beforehand in steps (BuildIndex) by a caller that must keep ticking.
//
// Names are stored back to back in blocks of 1 MiB, so a growing snapshot never moves the names it
// holds (a snapshot joined from parts, as a load in parts makes, holds each part's blocks, the
// last of each cut to its names). Beyond its name an entry costs its place (16 bytes), its hash (8)
// and its share of the index (8 to 16): the benchmark measures 33 bytes.
//
// A snapshot made with details (WithDetails) also keeps, for each entry, what the walk read of
// it, the target of each symbolic link, a digest for each file where one was worked out, and an
// entry for every folder, before the entries below it, so that empty folders are recorded too.
// A snapshot without details keeps none of that and pays nothing for it: a folder leaves no trace
// there.
//
// Lookups are const but not safe from two threads at once on one snapshot: the first one after a
// change builds the index, and each moves the guess of where the next one will land.
class TSnapshot {
  public:
    // A snapshot of names and stamps only.
    TSnapshot() = default;

    // A snapshot that keeps the details above, as the command line saves and loads.
    static TSnapshot WithDetails();
    bool KeepsDetails() const { return keepsDetails_; }

    // Adds an entry at the end.
    void Append(std::string_view name, TStamp stamp);

    // Adds an entry at the end whose FoldedHash the caller has already worked out (the walk does
    // so on its worker threads).
    void Append(std::string_view name, TStamp stamp, std::uint64_t foldedHash);

    // Adds an entry with what was read of it; its stamp is packed from the last-write time, and is
    // 0 for a folder. Its details are kept only by a snapshot that keeps them, and a folder is
    // added only to such a snapshot.
    void Append(std::string_view name, const TEntryDetail& detail, std::uint64_t foldedHash);
    void Append(std::string_view name, const TEntryDetail& detail);
    // The same with the stamp the caller has already packed from the time (the walk does so on
    // its worker threads: packing takes a calendar conversion in universal time).
    void Append(std::string_view name, const TEntryDetail& detail, TStamp stamp,
                std::uint64_t foldedHash);

    // Adds every entry of `other` at the end, in its order, with its hash and, where both keep
    // details, what `other` keeps of it: the snapshot ends as if it had been given those entries
    // one by one.
    void AppendFrom(const TSnapshot& other);
    // The same for the entries [begin, end) of `other`.
    void AppendFrom(const TSnapshot& other, std::size_t begin, std::size_t end);
    // The same for all of `other`, which is left empty: its blocks of names are taken over rather
    // than copied, as a snapshot read in parts is joined. The room left in this snapshot's last
    // block is given back first, so that no block but the last holds room it will never use.
    void AppendFrom(TSnapshot&& other);
    // Gives back the room left in the last block of names, as AppendFrom of this snapshot moved
    // would: done where the snapshot was filled (a worker reading a part), it leaves that join no
    // name to copy.
    void TrimNames();

    // A snapshot meant to be appended to another (AppendFrom) and then dropped, such as one
    // folder's entries that a walk's worker packs: it starts with a small block of names and
    // doubles it up to the usual size, so that many small ones held at once cost little.
    static TSnapshot Piece(bool keepsDetails);

    // The hash of the upper-cased form of `name`, as the index keys it.
    static std::uint64_t FoldedHash(std::string_view name);

    std::size_t Count() const { return entries_.size(); }
    bool Empty() const { return entries_.empty(); }

    // The relative name of entry i, 0-based. The view is valid until the next change.
    std::string_view Name(std::size_t i) const;

    // The stamp of entry i, 0-based.
    TStamp StampOf(std::size_t i) const { return entries_[i].stamp; }

    // What was read of entry i; a default TEntryDetail in a snapshot that keeps no details.
    const TEntryDetail& DetailOf(std::size_t i) const;
    // True when entry i records a folder; never in a snapshot without details.
    bool IsFolder(std::size_t i) const;
    // True when entry i is a folder with no entry below it (entries follow their folder in walk
    // order, so this looks at the next entry only).
    bool IsEmptyFolder(std::size_t i) const;

    // The target of the symbolic link of entry i, or null when none was recorded.
    const std::string* LinkTargetOf(std::size_t i) const;
    void SetLinkTarget(std::size_t i, std::string target);

    // The digest of the file of entry i, or null when none was worked out.
    const TDigest* DigestOf(std::size_t i) const;
    void SetDigest(std::size_t i, const TDigest& digest);
    // True once any entry has a digest: the snapshot was taken for the content rule.
    bool HasDigests() const { return !digests_.empty(); }
    // Makes HasDigests true though no entry may have one: a snapshot loaded in part, of a file
    // whose entries held digests (a load with a TKeepEntry).
    void HoldDigests();

    // The folder the snapshot was taken of, as the command line names it; empty when unknown.
    const std::string& Tree() const { return tree_; }
    void SetTree(std::string tree) { tree_ = std::move(tree); }

    // The index of the entry whose name equals `name` once both are upper-cased; where several
    // match, the highest index. Nothing when there is none.
    std::optional<std::size_t> IndexOf(std::string_view name) const;

    // Builds the index that lookups go through, unless it is built already, a few thousand
    // entries at a time, calling `between` after each such step: a million entries take tens of
    // milliseconds, longer than a window may go without processing its events. When `between`
    // returns false the build stops there and false is returned; what was built is kept, and the
    // next call or lookup goes on from there. A lookup builds what is left at once.
    bool BuildIndex(const std::function<bool()>& between) const;

    // The entry that records the same file as the entry `name` of `other`: the entry spelled
    // exactly as `name` (the highest such index), or failing that, the highest-indexed entry whose
    // name differs from `name` only in case and that no entry of `other` spells exactly, since the
    // file was then renamed in case only. Nothing when there is none. File systems that tell case
    // apart can hold `X.dat` beside `x.dat`; each then matches only its own twin.
    std::optional<std::size_t> IndexOfSameFile(std::string_view name, const TSnapshot& other) const;
    // The same, where `other`'s index, when this lookup needs it (a name that differs in case
    // only) and it is not built, is built through other.BuildIndex(between). When `between`
    // answered false, nothing is returned and `stopped` is set.
    std::optional<std::size_t> IndexOfSameFile(std::string_view name, const TSnapshot& other,
                                               const std::function<bool()>& between,
                                               bool& stopped) const;

    // True when some entry is spelled exactly `name`, letter case included.
    bool HoldsExactly(std::string_view name) const;

    // Forgets the links' targets and the digests, which only the content rule reads; the
    // entries, their details and the tree stay.
    void ForgetContents();

    // Removes every entry.
    void Clear();

    // Makes room for `count` entries in all, so that appending up to that many moves no entry
    // and leaves no room unused (the names' blocks aside).
    void Reserve(std::size_t count);

    // Bytes held by the snapshot and its index, for measuring.
    std::size_t MemoryBytes() const;

  private:
    // A block is filled up to the capacity it was given and never grows: growing would copy every
    // name in it, which for a large snapshot stalls the walk for tens of milliseconds.
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
    static constexpr std::size_t kPieceBlockBytes = std::size_t{1} << 12;

    // Makes room for a name of `length` bytes in the last block; returns the block.
    std::string& BlockFor(std::size_t length);

    struct Entry {
        std::uint64_t offset;  // of the name: block index in the high 32 bits, offset in the low
        std::uint32_t length;
        TStamp stamp;
    };

    // What AppendFrom adds besides the entries, names and hashes: the details, link targets and
    // digests of the entries [begin, end) of `other`, now the entries from `first` on.
    void AppendDetailsFrom(const TSnapshot& other, std::size_t begin, std::size_t end,
                           std::size_t first);

    // Places the entries from indexed_ up to `end` in the index, sizing it first when it is empty.
    void PlaceInIndex(std::size_t end) const;
    // Any change of the entries makes the index stale; the next build starts it again.
    void IndexIsStale() {
        indexValid_ = false;
        indexed_ = 0;
    }
    // The highest-indexed entry whose upper-cased name is `key`, whose hash is `hash`, if any.
    std::optional<std::size_t> Head(std::string_view name, const std::string& key,
                                    std::uint64_t hash) const;
    // The entry with the same name as entry i, but for case, that i hides, if any.
    std::optional<std::size_t> Hidden(std::size_t i) const;

    std::vector<std::string> blocks_;
    std::vector<Entry> entries_;
    // The capacity of the next block of names.
    std::size_t nextBlockBytes_ = kBlockBytes;

    // Only in a snapshot that keeps details: one per entry, and the rarer extras by entry index.
    bool keepsDetails_ = false;
    std::vector<TEntryDetail> details_;
    std::unordered_map<std::uint32_t, std::string> linkTargets_;
    // Sized to the entries once the first digest comes; hasDigest_ tells which ones hold one.
    std::vector<TDigest> digests_;
    std::vector<bool> hasDigest_;
    std::string tree_;

    // FoldedHash of each entry's name, kept from the append on, so that building the index only
    // places entries and a probe compares names only when the hashes agree.
    std::vector<std::uint64_t> hashes_;

    // Open-addressing table of entry index + 1 (0 marks a free slot), keyed by hashes_.
    mutable std::vector<std::uint32_t> slots_;
    // Entries that a later entry of the same name hides from lookups.
    mutable std::vector<bool> shadowed_;
    // For an entry that hides another, the one it hides: each name's entries, whatever their case,
    // form a chain from the highest index down. Names alike but for case are rare, so a map.
    mutable std::unordered_map<std::uint32_t, std::uint32_t> hidden_;
    // The entry after the one the last lookup found. Two snapshots of one tree list it in the same
    // order, so a comparison's next lookup is usually that entry, which needs no probe.
    mutable std::size_t nextGuess_ = 0;
    // Entries placed in slots_ so far; the index is whole (indexValid_) once all are.
    mutable std::size_t indexed_ = 0;
    mutable bool indexValid_ = false;
};

}  // namespace kestrune
