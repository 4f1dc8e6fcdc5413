/*
 * Implements the three change rules over a pair of entries, entry k of `before` and entry j of
 * `after`, along with the test of whether the content rule must read a file. Time and Content
 * first compare the type bits of the mode, so an entry that changed type counts as changed under
 * either. Changed dispatches on the rule, and NeedsDigest decides which files are worth queuing
 * for digests.
 */
#include "ChangeRule.h"

#include <sys/stat.h>

namespace kestrune {

namespace {

std::uint32_t TypeOf(const TEntryDetail& detail) {
    return detail.mode & S_IFMT;
}

bool SameTime(const std::timespec& a, const std::timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::optional<TChangeRule> ChangeRuleNamed(std::string_view name) {
    for (const TChangeRuleName& known : kChangeRuleNames) {
        if (known.name == name) return known.rule;
    }
    return std::nullopt;
}

bool StampChanged(const TSnapshot& before, std::size_t k, const TSnapshot& after, std::size_t j) {
    return before.StampOf(k) != after.StampOf(j);
}

bool TimeChanged(const TSnapshot& before, std::size_t k, const TSnapshot& after, std::size_t j) {
    const TEntryDetail& was = before.DetailOf(k);
    const TEntryDetail& is = after.DetailOf(j);
    // A change of type, such as a file that became a link, is a change whatever the times say.
    if (TypeOf(was) != TypeOf(is)) return true;
    // A file that a snapshot file recorded without a size is judged by its time alone, as mtree
    // judges it.
    if (TypeOf(is) == S_IFREG && was.size != TEntryDetail::kSizeUnknown &&
        is.size != TEntryDetail::kSizeUnknown && was.size != is.size)
        return true;
    // Both seconds and nanoseconds must match.
    return !SameTime(was.lastWrite, is.lastWrite);
}

bool ContentChanged(const TSnapshot& before, std::size_t k, const TSnapshot& after, std::size_t j) {
    const TEntryDetail& was = before.DetailOf(k);
    const TEntryDetail& is = after.DetailOf(j);
    if (TypeOf(was) != TypeOf(is)) return true;
    switch (TypeOf(is)) {
        case S_IFREG: {
            // A size difference settles the question without looking at digests.
            if (was.size != is.size) return true;
            const TDigest* old = before.DigestOf(k);
            const TDigest* now = after.DigestOf(j);
            // A missing digest on either side cannot prove the bytes equal, so the entry counts as
            // changed.
            return old == nullptr || now == nullptr || *old != *now;
        }
        case S_IFLNK: {
            const std::string* old = before.LinkTargetOf(k);
            const std::string* now = after.LinkTargetOf(j);
            return old == nullptr || now == nullptr || *old != *now;
        }
        default:
            // A folder, a FIFO, a socket or a device: there are no bytes to tell it apart by.
            return false;
    }
}

bool Changed(TChangeRule rule, const TSnapshot& before, std::size_t k, const TSnapshot& after,
             std::size_t j) {
    switch (rule) {
        case TChangeRule::Stamp:
            return StampChanged(before, k, after, j);
        case TChangeRule::Time:
            return TimeChanged(before, k, after, j);
        case TChangeRule::Content:
            return ContentChanged(before, k, after, j);
    }
    // A value outside the enumerators counts as changed.
    return true;
}

bool NeedsDigest(const TSnapshot& before, std::size_t k, const TSnapshot& after, std::size_t j) {
    const TEntryDetail& was = before.DetailOf(k);
    const TEntryDetail& is = after.DetailOf(j);
    // Without a digest in `before`, ContentChanged already answers changed, and entries whose type
    // or size differ are settled without one, so reading the file would change nothing.
    return TypeOf(was) == S_IFREG && TypeOf(is) == S_IFREG && was.size == is.size &&
           before.DigestOf(k) != nullptr;
}

}  // namespace kestrune
