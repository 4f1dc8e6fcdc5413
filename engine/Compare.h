#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Progress.h"
#include "Snapshot.h"

namespace kestrune {

// What a comparison hands back besides the names it appended.
struct TCompareOutcome {
    // Names appended to the result.
    std::size_t listed = 0;
    // New or re-stamped files whose names cannot stand as one line of the result list (see
    // CanStandAsLine). They are not appended, so that no wrong name is ever listed.
    std::vector<std::string> unlistable;
    // The tick asked the comparison to stop before it reached the end.
    bool stopped = false;
};

// Appends to `result`, in the order of `after`, the name of every entry of `after` that has no
// entry of the same file in `before` (TSnapshot::IndexOfSameFile: the same name, or the same but
// for case when renamed in case only) or whose stamp differs from that entry's, spelled as in
// `after`. Files that are only in `before` are not reported. Neither snapshot changes.
// `tick` runs with Step before every 1000th entry of `after` is examined, and with Pulse between
// them whenever the tick period has passed since its last call; when it returns false the
// comparison stops there. The caller may read the names appended so far from `result` in `tick`.
TCompareOutcome Compare(const TSnapshot& before, const TSnapshot& after,
                        std::vector<std::string>& result, const TProgressTick& tick);

// Appends to `result`, in the order of `before`, the name of every entry of `before` that no
// entry of `after` finds by the lookup Compare makes: the files a patch removed. A name that only
// changed its letter case is found, so it is not reported. Names are appended whether or not they
// can stand as a line. Neither snapshot changes. `tick` runs before every 1000th entry of `after`
// is looked up and before every 1000th entry of `before` is reported; false stops the search.
// The outcome's `listed` counts the names appended; `unlistable` stays empty.
TCompareOutcome FindRemoved(const TSnapshot& before, const TSnapshot& after,
                            std::vector<std::string>& result, const TProgressTick& tick);

// True when `name` can be written as one line of a text list and read back unchanged: valid
// UTF-8 without a line break (LF, CR, VT, FF, NEL, U+2028, U+2029).
bool CanStandAsLine(std::string_view name);

}  // namespace kestrune
