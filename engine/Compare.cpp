/*
 * Lists what changed between two snapshots. Compare walks `after` in order, finds each entry's
 * match in `before`, and lists new or changed files and new empty folders. FindRemoved makes the
 * same lookups only to mark which entries of `before` were matched, then lists the unmatched ones.
 * Both first build the index of `before` in steps, and both stop, with what was appended so far,
 * as soon as the ticker or an index build answers false.
 */
#include "Compare.h"

#include <functional>

#include "Ticker.h"
#include "Utf8.h"

namespace kestrune {

// Each code point is decoded in turn; undecodable bytes or any line break reject the name, and an
// empty name passes.
bool CanStandAsLine(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp;
        const std::size_t len = DecodeUtf8(name.substr(i), cp);
        if (len == 0) return false;
        if (IsLineBreak(cp)) return false;
        i += len;
    }
    return true;
}

TCompareOutcome Compare(const TSnapshot& before, const TSnapshot& after,
                        std::vector<std::string>& result, const TProgressTick& tick,
                        TChangeRule rule) {
    TCompareOutcome outcome;
    const std::size_t n = after.Count();
    TTicker ticker(tick);
    // A false result means the tick stopped the build, so nothing is compared.
    if (!before.BuildIndex(PulsesBetweenSteps(ticker))) {
        outcome.stopped = true;
        return outcome;
    }
    // Built only if a file was renamed in case only, and then in steps too.
    const std::function<bool()> afterIndexSteps = PulsesBetweenSteps(ticker);
    for (std::size_t j = 0; j < n; ++j) {
        if (!ticker.Entry()) {
            outcome.stopped = true;
            break;
        }
        const std::string_view name = after.Name(j);
        const std::optional<std::size_t> k =
            before.IndexOfSameFile(name, after, afterIndexSteps, outcome.stopped);
        if (outcome.stopped) break;
        if (after.IsFolder(j)) {
            // A folder with files in it comes with them; an empty one only by its own name.
            if (!after.IsEmptyFolder(j) || (k && before.IsFolder(*k))) continue;
            result.emplace_back(name).push_back('/');
            ++outcome.listed;
            continue;
        }
        // An entry with no match in `before` is new and listed without applying the rule.
        if (k && !Changed(rule, before, *k, after, j)) continue;
        result.emplace_back(name);
        ++outcome.listed;
    }
    return outcome;
}

TCompareOutcome FindRemoved(const TSnapshot& before, const TSnapshot& after,
                            std::vector<std::string>& result, const TProgressTick& tick) {
    TCompareOutcome outcome;
    // Every entry of `before` that an entry of `after` records the same file as, so that "found"
    // means exactly what it means to Compare.
    std::vector<bool> found(before.Count(), false);
    TTicker ticker(tick);
    const auto ticked = [&] {
        if (ticker.Entry()) return true;
        outcome.stopped = true;
        return false;
    };
    if (!before.BuildIndex(PulsesBetweenSteps(ticker))) {
        outcome.stopped = true;
        return outcome;
    }
    const std::function<bool()> afterIndexSteps = PulsesBetweenSteps(ticker);
    for (std::size_t j = 0; j < after.Count(); ++j) {
        if (!ticked()) return outcome;
        const std::optional<std::size_t> k =
            before.IndexOfSameFile(after.Name(j), after, afterIndexSteps, outcome.stopped);
        if (outcome.stopped) return outcome;
        if (k) found[*k] = true;
    }
    for (std::size_t i = 0; i < before.Count(); ++i) {
        if (found[i]) continue;
        // The tick counts only unmatched entries, so matched ones cost no Step.
        if (!ticked()) return outcome;
        if (before.IsFolder(i)) {
            if (!before.IsEmptyFolder(i)) continue;
            result.emplace_back(before.Name(i)).push_back('/');
        } else {
            result.emplace_back(before.Name(i));
        }
        ++outcome.listed;
    }
    return outcome;
}

}  // namespace kestrune
