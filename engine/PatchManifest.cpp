/*
 * Turns a patch manifest into its text and reads that text back. FormatPatchManifest writes the
 * mark, the tree, the before line, one line per entry and then the entry count. ParsePatchManifest
 * takes only lines that end in '\n'. It hands each entry line to ParseEntry, which splits the line
 * into words, sends keywords that start with `before.` to their own TStateFields through
 * TakeField, and then applies CheckName, CheckState and the action's rules. Every refusal carries
 * the number of the line where reading stopped.
 */
#include "PatchManifest.h"

#include <sys/stat.h>

#include <charconv>
#include <utility>

#include "RelativePath.h"
#include "SnapshotFile.h"
#include "SnapshotLine.h"

namespace kestrune {

namespace {

// The first line must equal this exactly, version included, or the text is refused as no manifest.
constexpr std::string_view kMark = "#kestrune-patch 1";
constexpr std::string_view kTreeMark = "#tree ";
constexpr std::string_view kBeforeDigests = "#before digests";
constexpr std::string_view kBeforeTimes = "#before times";
constexpr std::string_view kCountMark = "#kestrune-entries ";

struct TActionName {
    TPatchAction action;
    std::string_view name;
};
constexpr TActionName kActions[] = {
    {TPatchAction::Add, "add"},
    {TPatchAction::Replace, "replace"},
    {TPatchAction::Remove, "remove"},
    {TPatchAction::Folder, "folder"},
};

// Returns an empty view for an action missing from kActions; ParseEntry reads names from the same
// table, so writing and reading agree.
std::string_view NameOf(TPatchAction action) {
    for (const TActionName& a : kActions) {
        if (a.action == action) return a.name;
    }
    return {};
}

// The `type=` value of a state: what a patch holds is a file, a link or a folder.
std::string_view TypeOf(std::uint32_t mode) {
    if (S_ISDIR(mode)) return "dir";
    const char* name = TypeName(static_cast<mode_t>(mode));
    return name != nullptr ? name : "";
}

void AppendState(std::string& out, std::string_view prefix, const TPatchState& state) {
    const auto key = [&](std::string_view name) {
        out.push_back(' ');
        out.append(prefix).append(name).push_back('=');
    };
    key("type");
    out.append(TypeOf(state.mode));
    // Permission bits are written only when some are set; 0755 gives "755" from to_chars, padded
    // with one '0' to "0755", while 04755 gives "4755" with no padding.
    if ((state.mode & 07777) != 0) {
        key("mode");
        char digits[8];
        const auto end = std::to_chars(digits, digits + sizeof digits, state.mode & 07777, 8).ptr;
        out.append(4 - static_cast<std::size_t>(end - digits), '0').append(digits, end);
    }
    if (S_ISREG(state.mode)) {
        key("size");
        AppendNumber(out, state.size);
    }
    // Written only where the time is known, which the parser accepts as optional.
    if (state.lastWrite) {
        key("time");
        AppendFileTime(out, *state.lastWrite);
    }
    // A file's digest is written only where one was worked out; the parser refuses an after state
    // that lacks it.
    if (S_ISREG(state.mode) && state.digest) {
        key("sha256digest");
        out.append(FormatDigest(*state.digest));
    }
    if (S_ISLNK(state.mode)) {
        key("link");
        AppendEscapedName(out, state.linkTarget);
    }
}

// The reading of one state's keywords, after or before.
struct TStateFields {
    std::optional<TPatchState> state;
    // Records which keywords were seen, apart from their values, because a size or mode of 0 is
    // valid and cannot mark presence.
    bool type = false, mode = false, size = false, time = false, digest = false, link = false;
};

// Takes one `key=value` of a state into `fields`; the reason it is wrong, or empty.
std::string TakeField(TStateFields& fields, std::string_view key, std::string_view value) {
    // Any keyword, even one that fails, makes the state present, so before.type= on an Add line is
    // caught as a before state it cannot have.
    if (!fields.state) fields.state.emplace();
    TPatchState& state = *fields.state;
    // True the first time for a given flag and false after that, which refuses a repeated keyword.
    const auto once = [](bool& seen) { return !std::exchange(seen, true); };
    if (key == "type") {
        if (!once(fields.type)) return "type= twice";
        if (value != "file" && value != "link" && value != "dir") return "unknown type (type=)";
        // The type bits are or-ed in, as are the permission bits below, so type= and mode= can
        // come in either order.
        state.mode |= ModeOfType(value);
    } else if (key == "mode") {
        if (!once(fields.mode)) return "mode= twice";
        std::uint32_t bits = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), bits, 8);
        // Refuses an empty value, trailing characters and anything above 07777, such as "10000".
        if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
            bits > 07777)
            return "bad mode (mode=)";
        state.mode |= bits;
    } else if (key == "size") {
        if (!once(fields.size)) return "size= twice";
        const auto [end, ec] =
            std::from_chars(value.data(), value.data() + value.size(), state.size);
        if (ec != std::errc() || end != value.data() + value.size() || value.empty())
            return "bad size (size=)";
    } else if (key == "time") {
        if (!once(fields.time)) return "time= twice";
        state.lastWrite = ParseFileTime(value);
        if (!state.lastWrite) return "bad time (time=)";
    } else if (key == "sha256digest") {
        if (!once(fields.digest)) return "sha256digest= twice";
        state.digest = ParseDigest(value);
        if (!state.digest) return "bad digest (sha256digest=)";
    } else if (key == "link") {
        if (!once(fields.link)) return "link= twice";
        // Unescape reports failure by returning true, as its other uses in this file show.
        if (Unescape(value, state.linkTarget)) return "bad link target (link=)";
    } else {
        return "unknown keyword '" + std::string(key) + "'";
    }
    return {};
}

// Why a state read from a line cannot stand, or empty. `after` asks for what pack always writes.
std::string CheckState(const TStateFields& fields, bool after) {
    if (!fields.type) return "no type (type=)";
    const std::uint32_t mode = fields.state->mode;
    // Checked only after the whole line is read, because the type may come after size= or link=.
    if (!S_ISREG(mode) && (fields.size || fields.digest)) return "size or digest of no file";
    if (!S_ISLNK(mode) && fields.link) return "link target of no link";
    // A before file may lack its size and digest, as under #before times, but an after file must
    // have both.
    if (S_ISREG(mode) && after && (!fields.size || !fields.digest))
        return "a file without its size and digest";
    if (S_ISLNK(mode) && !fields.link) return "a link without its target (link=)";
    return {};
}

// Why `name` cannot be a manifest's name, or empty.
std::string CheckName(std::string_view name) {
    if (name.empty()) return "empty name";
    if (name.front() == '/') return "absolute name";
    // One trailing '/' is dropped before the checks, so "a/" is checked as "a" and
    // ".kestrune-patch/" is refused as well.
    if (name.ends_with('/')) name.remove_suffix(1);
    if (name == kPatchManifestName) return "the manifest's own name";
    // Name accepts, Up gives the climbing reason, and NamesNothing falls through to "bad name".
    switch (FirstFault(name)) {
        case TComponentKind::Name:
            return {};
        case TComponentKind::Up:
            return "name climbs out of the folder (..)";
        case TComponentKind::NamesNothing:
            break;
    }
    return "bad name";
}

// One entry line, or why it is wrong.
std::variant<TPatchEntry, std::string> ParseEntry(std::string_view line) {
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::string("no action");
    TPatchEntry entry{};
    if (Unescape(line.substr(0, space), entry.name)) return std::string("bad escape in name");
    if (std::string why = CheckName(entry.name); !why.empty()) return why;
    line.remove_prefix(space + 1);
    // Clamps npos to the line's length when the action is the last word.
    space = std::min(line.find(' '), line.size());
    const std::string_view action = line.substr(0, space);
    bool known = false;
    // The names are distinct, so at most one matches and the loop needs no break.
    for (const TActionName& a : kActions) {
        if (a.name == action) {
            entry.action = a.action;
            known = true;
        }
    }
    if (!known) return "unknown action '" + std::string(action) + "'";
    line.remove_prefix(space);
    TStateFields after, before;
    while (!line.empty()) {
        // Drops the space before each word; a trailing space leaves an empty word, refused as
        // having no value.
        line.remove_prefix(1);
        space = std::min(line.find(' '), line.size());
        const std::string_view word = line.substr(0, space);
        line.remove_prefix(space);
        const std::size_t equals = word.find('=');
        if (equals == std::string_view::npos) return "no value in '" + std::string(word) + "'";
        std::string_view key = word.substr(0, equals);
        // "before.size=10" goes to `before` with the key "size"; every other key goes to `after`.
        TStateFields& fields = key.starts_with("before.") ? before : after;
        if (key.starts_with("before.")) key.remove_prefix(7);
        if (std::string why = TakeField(fields, key, word.substr(equals + 1)); !why.empty())
            return why;
    }
    // Replace and Remove need a before state, and every action but Remove needs an after state; a
    // Folder line with before.type= is refused.
    const bool wantsBefore =
        entry.action == TPatchAction::Replace || entry.action == TPatchAction::Remove;
    const bool wantsAfter = entry.action != TPatchAction::Remove;
    if (wantsBefore != before.state.has_value())
        return std::string(wantsBefore ? "no before state" : "a before state it cannot have");
    if (wantsAfter != after.state.has_value())
        return std::string(wantsAfter ? "no state after" : "a state after it cannot have");
    if (before.state) {
        if (std::string why = CheckState(before, false); !why.empty()) return "before: " + why;
    }
    if (after.state) {
        if (std::string why = CheckState(after, true); !why.empty()) return why;
    }
    // `after.state` is present here because a Folder wants an after state and the check above
    // passed.
    if (entry.action == TPatchAction::Folder && !S_ISDIR(after.state->mode))
        return std::string("a folder action whose type is not dir");
    // A folder's name ends in "/", whatever the patch does with it: what the path holds last.
    const TStateFields& last = after.state ? after : before;
    if (entry.name.ends_with('/') != S_ISDIR(last.state->mode))
        return std::string(entry.name.ends_with('/') ? "a name ending in / that is no folder"
                                                     : "a folder whose name does not end in /");
    entry.after = std::move(after.state);
    entry.before = std::move(before.state);
    return entry;
}

}  // namespace

// Each line writes the after keywords first and the before ones second; the parser accepts them in
// any order.
std::string FormatPatchManifest(const TPatchManifest& manifest) {
    std::string out;
    out.append(kMark).push_back('\n');
    out.append(kTreeMark);
    AppendEscapedName(out, manifest.tree);
    out.push_back('\n');
    out.append(manifest.beforeDigests ? kBeforeDigests : kBeforeTimes).push_back('\n');
    for (const TPatchEntry& entry : manifest.entries) {
        AppendEscapedName(out, entry.name);
        out.push_back(' ');
        out.append(NameOf(entry.action));
        if (entry.after) AppendState(out, "", *entry.after);
        if (entry.before) AppendState(out, "before.", *entry.before);
        out.push_back('\n');
    }
    out.append(kCountMark);
    // The count lets ParsePatchManifest refuse a manifest cut between entry lines.
    AppendNumber(out, manifest.entries.size());
    out.push_back('\n');
    return out;
}

std::variant<TPatchManifest, TManifestFault> ParsePatchManifest(std::string_view text) {
    TPatchManifest manifest;
    // fault() reports this number, so a bad entry points at its own line.
    std::size_t number = 0;  // of the line read last
    const auto next = [&](std::string_view& line) {
        if (text.empty()) return false;
        const std::size_t end = text.find('\n');
        // Text that does not end in '\n' counts as cut, even when the rest of it looks whole.
        if (end == std::string_view::npos) return false;  // a last line without its end: cut
        line = text.substr(0, end);
        text.remove_prefix(end + 1);
        ++number;
        return true;
    };
    const auto fault = [&](std::string why) { return TManifestFault{number, std::move(why)}; };
    std::string_view line;
    if (!next(line) || line != kMark) return TManifestFault{1, "not a patch's manifest"};
    if (!next(line) || !line.starts_with(kTreeMark)) return fault("no #tree line");
    if (Unescape(line.substr(kTreeMark.size()), manifest.tree)) return fault("bad escape in tree");
    if (!next(line) || (line != kBeforeDigests && line != kBeforeTimes))
        return fault("no #before line");
    manifest.beforeDigests = line == kBeforeDigests;
    for (;;) {
        // Running out of lines points at the line after the last one read.
        if (!next(line)) return TManifestFault{number + 1, "cut short: no count line"};
        // The count line ends the entries, and whatever follows its mark is checked as the number
        // below.
        if (line.starts_with(kCountMark)) break;
        std::variant<TPatchEntry, std::string> entry = ParseEntry(line);
        if (std::string* why = std::get_if<std::string>(&entry)) return fault(std::move(*why));
        manifest.entries.push_back(std::move(std::get<TPatchEntry>(entry)));
    }
    const std::string_view count = line.substr(kCountMark.size());
    std::size_t counted = 0;
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), counted);
    // Refuses an empty count, trailing characters and a value that overflows size_t.
    if (ec != std::errc() || end != count.data() + count.size() || count.empty())
        return fault("bad count line");
    if (counted != manifest.entries.size())
        return fault("counts " + std::string(count) + " entries, holds " +
                     std::to_string(manifest.entries.size()));
    // Anything after the count line is refused, even a lone empty line.
    if (!text.empty()) return TManifestFault{number + 1, "lines after the count line"};
    return manifest;
}

}  // namespace kestrune
