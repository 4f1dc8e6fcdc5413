/*
 * Queues files for a TDigester and collects their digests for the content rule. Entries are added
 * by their snapshot index so that Deliver can write each digest back onto the same entry. Each
 * queuing call ends with Flush. AwaitDigests then drives Finish with the caller's tick and hands
 * the results to `target`.
 */
#include "ContentDigests.h"

#include <sys/stat.h>

#include <algorithm>

#include "ChangeRule.h"

namespace kestrune {

void QueueFilesToDigest(TDigester& digester, const TSnapshot& snapshot, std::size_t begin,
                        std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        const TEntryDetail& detail = snapshot.DetailOf(i);
        // The index i travels with the file, so its digest lands on entry i of the snapshot that
        // is later delivered to.
        if (S_ISREG(detail.mode)) digester.Add(i, std::string(snapshot.Name(i)), detail.size);
    }
    digester.Flush();
}

std::optional<std::vector<TUndigested>> AwaitDigests(TDigester& digester, TSnapshot& target,
                                                     const TDigestTick& tick) {
    const bool done = digester.Finish(
        [&](TTickReason) { return !tick || tick(digester.BytesDone(), digester.BytesQueued()); });
    if (!done) return std::nullopt;
    return digester.Deliver(target);
}

void QueueFilesToCompare(TDigester& digester, const TSnapshot& before, const TSnapshot& after,
                         std::size_t begin, std::size_t end) {
    std::vector<std::size_t> needed;
    for (std::size_t j = begin; j < end; ++j) {
        const std::optional<std::size_t> k = before.IndexOfSameFile(after.Name(j), after);
        if (k && NeedsDigest(before, *k, after, j)) needed.push_back(j);
    }
    // The stable sort puts the largest files first and keeps walk order among files of equal size.
    std::stable_sort(needed.begin(), needed.end(), [&](std::size_t a, std::size_t b) {
        return after.DetailOf(a).size > after.DetailOf(b).size;
    });
    for (const std::size_t j : needed)
        digester.Add(j, std::string(after.Name(j)), after.DetailOf(j).size);
    digester.Flush();
}

}  // namespace kestrune
