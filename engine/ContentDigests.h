#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Digest.h"
#include "Snapshot.h"

namespace kestrune {

// The content rule's reading of files, as the command line and the window both do it: the first
// scan queues every file the walk records, the second reads only the files whose bytes the rule
// must look at, and either waits for its digests with a tick that sees how far the reading is.

// Called at least every kTickPeriod while digests are awaited, with the bytes read so far and the
// bytes queued; false stops the reading.
using TDigestTick = std::function<bool(std::uint64_t bytesDone, std::uint64_t bytesQueued)>;

// Queues in `digester` every regular file among entries [begin, end) of `snapshot`, a snapshot
// with details whose names are below the digester's root: the walk hands them over as it records
// them, so the files are read beside it.
void QueueFilesToDigest(TDigester& digester, const TSnapshot& snapshot, std::size_t begin,
                        std::size_t end);

// Waits for every file queued in `digester` and puts the digests into `target`, whose entries
// the queued indexes name. Nothing when `tick` stopped it; otherwise the files that could not be
// read, in the order of their indexes (the content rule counts them as changed).
std::optional<std::vector<TUndigested>> AwaitDigests(TDigester& digester, TSnapshot& target,
                                                     const TDigestTick& tick);

// Queues in `digester` the files among entries [begin, end) of `after` that the content rule must
// read to compare them with `before` (NeedsDigest: files of unchanged type and size), the largest
// first, so that the workers do not end with one of them alone on a large file. `after`'s names
// are below the digester's root; the walk may hand them over as it records them, a range at each
// of its ticks.
void QueueFilesToCompare(TDigester& digester, const TSnapshot& before, const TSnapshot& after,
                         std::size_t begin, std::size_t end);

}  // namespace kestrune
