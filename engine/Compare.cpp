#include "Compare.h"

#include "Ticker.h"
#include "Utf8.h"

namespace kestrune {

bool CanStandAsLine(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp;
        const std::size_t len = DecodeUtf8(name.substr(i), cp);
        if (len == 0) return false;
        if (cp == '\n' || cp == '\r' || cp == '\v' || cp == '\f' || cp == 0x85 || cp == 0x2028 ||
            cp == 0x2029) {
            return false;
        }
        i += len;
    }
    return true;
}

TCompareOutcome Compare(const TSnapshot& before, const TSnapshot& after,
                        std::vector<std::string>& result, const TProgressTick& tick) {
    TCompareOutcome outcome;
    const std::size_t n = after.Count();
    TTicker ticker(tick);
    int counter = 0;
    for (std::size_t j = 0; j < n; ++j) {
        bool goOn;
        if (++counter == kTickInterval) {
            counter = 0;
            goOn = ticker.Step();
        } else {
            goOn = ticker.Poll();
        }
        if (!goOn) {
            outcome.stopped = true;
            break;
        }
        const std::string_view name = after.Name(j);
        const std::ptrdiff_t k = before.IndexOf(name);
        if (k >= 0 && before.StampOf(static_cast<std::size_t>(k)) == after.StampOf(j)) continue;
        if (!CanStandAsLine(name)) {
            outcome.unlistable.emplace_back(name);
            continue;
        }
        result.emplace_back(name);
        ++outcome.listed;
    }
    return outcome;
}

}  // namespace kestrune
