#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ChangeRule.h"
#include "Progress.h"
#include "Snapshot.h"

namespace kestrune {

// What a comparison hands back besides the names it appended.
struct TCompareOutcome {
    // Names appended to the result.
    std::size_t listed = 0;
    // The tick asked the comparison to stop before it reached the end.
    bool stopped = false;
};

// Appends to `result`, in the order of `after`, the name of every entry of `after` that has no
// entry of the same file in `before` (TSnapshot::IndexOfSameFile: the same name, or the same but
// for case when renamed in case only) or that changed by `rule`, spelled as in `after`. A folder
// that holds nothing and that `before` holds no folder of is listed as its name with a trailing
// "/"; other folders are not listed, the files below them are. Files that are only in `before`
// are not reported. Every name is appended, whether or not it can stand as a line: who writes the
// list decides that (CanStandAsLine). Neither snapshot changes.
// `tick` runs with Step before every 1000th entry of `after` is examined, and with Pulse between
// them whenever the tick period has passed since its last call; when it returns false the
// comparison stops there. The caller may read the names appended so far from `result` in `tick`.
// The lookup index of `before` is built first if a change left it stale, in steps between which
// `tick` pulses when due, so that even a million entries leave no long stretch without a tick.
TCompareOutcome Compare(const TSnapshot& before, const TSnapshot& after,
                        std::vector<std::string>& result, const TProgressTick& tick,
                        TChangeRule rule = TChangeRule::Stamp);

// Appends to `result`, in the order of `before`, the name of every entry of `before` that no
// entry of `after` finds by the lookup Compare makes (each entry of `after` finds the entry of
// `before` that records the same file, TSnapshot::IndexOfSameFile): the files a patch removed. A
// name that only changed its letter case is found, so it is not reported; a case twin that is
// gone is, even while its twin stays. A removed folder that held nothing is listed as its name
// with a trailing "/"; other removed folders are not, the files below them are. Every name is
// appended, whether or not it can stand as a line. Neither snapshot changes. `tick` runs with Step
// before every 1000th entry of `after` is looked up and before every 1000th entry of `before` is
// reported, and with Pulse when the tick period has passed, also while the index of `before` is
// built as Compare builds it; false stops the search.
TCompareOutcome FindRemoved(const TSnapshot& before, const TSnapshot& after,
                            std::vector<std::string>& result, const TProgressTick& tick);

// True when `name` can be written as one line of a text list and read back unchanged: valid
// UTF-8 without a line break (LF, CR, VT, FF, NEL, U+2028, U+2029).
bool CanStandAsLine(std::string_view name);

}  // namespace kestrune
