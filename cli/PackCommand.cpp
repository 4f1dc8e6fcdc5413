#include "PackCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ChangeScan.h"
#include "Compare.h"
#include "Fd.h"
#include "Messages.h"
#include "NameSet.h"
#include "OutputFile.h"
#include "PackReadAhead.h"
#include "PatchPack.h"
#include "RelativePath.h"
#include "Ticker.h"

namespace kestrune::cli {

namespace {

// The paths the patch touches: what `changes` lists, and what `changes --removed` does.
std::optional<int> Compared(TContext& context, const TChangeScan& scan,
                            std::vector<std::string>& lines, std::vector<std::string>& removed) {
    context.progress.Begin(Tr("comparing"));
    std::size_t examined = 0;
    const std::size_t total = 2 * scan.after.Count() + scan.before.Count();
    const TProgressTick tick = [&](TTickReason reason) {
        if (reason == TTickReason::Step) examined += kTickInterval;
        context.progress.Part(std::min(examined, total), total);
        return GoOn();
    };
    if (Compare(scan.before, scan.after, lines, tick, scan.rule).stopped ||
        FindRemoved(scan.before, scan.after, removed, tick).stopped)
        return StoppedStatus();
    return std::nullopt;
}

// Whether the snapshot names `name` (a folder's with its "/"), spelled exactly so.
bool InSnapshot(const TSnapshot& before, std::string_view name) {
    const bool folder = name.ends_with('/');
    if (folder) name.remove_suffix(1);
    if (!before.HoldsExactly(name)) return false;
    const std::optional<std::size_t> i = before.IndexOf(name);
    return !folder || (i && before.Name(*i) == name && before.IsFolder(*i));
}

// The list LIST as read: its names, or why it could not be read.
struct TList {
    TResult<std::string> text = Errno(0);
    std::vector<std::string> names;
};

TList ReadList(const TContext& context) {
    const std::string& list = *context.args.list;
    TList read;
    if (list == "-") {
        read.text = ReadAll(STDIN_FILENO);
    } else {
        const TFd file(open(list.c_str(), O_RDONLY | O_CLOEXEC));
        read.text = file.Valid() ? ReadAll(file.Get()) : TResult<std::string>(Errno(errno));
    }
    if (read.text) {
        for (std::string& name : SplitList(*read.text, context.args.null)) {
            if (!name.empty()) read.names.push_back(std::move(name));
        }
    }
    return read;
}

// The entries of the snapshot file that a pack of `names` looks up: each name as listed and at its
// place, and every folder on its way. The other entries need not be kept.
TNameSet LookedUp(const std::vector<std::string>& names) {
    TNameSet wanted;
    for (const std::string& name : names) {
        std::string_view listed = name;
        if (listed.ends_with('/')) listed.remove_suffix(1);
        wanted.Add(listed);
        if (name.find('\0') != std::string::npos || ClimbsOut(name)) continue;
        const std::string place = PlaceOf(name);
        for (const std::string_view part : Components(place)) wanted.Add(Through(place, part));
    }
    return wanted;
}

// The paths of the list LIST: a name in `root` is added or replaced, one only in the snapshot
// removed; one in neither is reported, and the command stops with nothing written. What stands
// at each name is what the read-ahead found.
std::optional<int> Listed(TContext& context, const std::string& root, const TSnapshot& before,
                          TList& list, TPackReadAhead& ahead, std::vector<std::string>& lines,
                          std::vector<std::string>& removed) {
    if (Interrupted()) return Interrupted();
    if (!list.text) {
        const std::string& name = *context.args.list;
        context.Say(name == "-" ? Tr("standard input") : name, ErrorText(list.text.error().error));
        return kFailed;
    }
    TTicker waiting([](TTickReason) { return GoOn(); });
    if (!ahead.WaitLooked(waiting)) return StoppedStatus();
    bool unknown = false;
    for (std::string& name : list.names) {
        // A name that cannot be looked at (through a link, unreadable) is the pack's to report.
        const TLineRead* look = ahead.Find(name);
        bool absent = false;
        if (look != nullptr && look->looked) {
            absent = look->why && look->why->first == TCopyFailure::MissingSource;
        } else {
            struct stat st;
            const std::string path = root + "/" + name;
            absent = ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
        }
        if (!absent) {
            lines.push_back(std::move(name));
        } else if (InSnapshot(before, name)) {
            removed.push_back(std::move(name));
        } else {
            context.Say(Shown(name), Tr("neither in the folder nor in the snapshot: no path "
                                        "a patch can touch"));
            unknown = true;
        }
    }
    if (unknown) return kFailed;
    return std::nullopt;
}

}  // namespace

int Pack(TContext& context) {
    const std::string& file = context.args.operands[0];
    const std::string& root = context.args.operands[1];
    const std::string fileName = file == "-" ? std::string(Tr("standard input")) : file;
    const std::optional<TPatchFormat> format =
        context.args.output ? PatchFormatOf(*context.args.output) : TPatchFormat::Tar;
    if (file == "-" && context.args.list == "-") {
        context.Say(Tr("standard input"), Tr("cannot hold both the snapshot and the list"));
        return kFailed;
    }
    if (!context.args.output && isatty(STDOUT_FILENO)) {
        context.Say(Tr("standard output"),
                    Tr("is a terminal: no place for an archive (name it with -o PATCH)"));
        return kFailed;
    }
    // With a list, its files are read on every core while the snapshot file is loaded: their
    // digests need nothing of it.
    TList list;
    std::optional<TPackReadAhead> ahead;
    TNameSet wanted;
    TScanChangesHow how{.walk = !context.args.list, .contents = true, .keep = {}};
    if (context.args.list) {
        list = ReadList(context);
        ahead.emplace(root, list.names);
        // Of the snapshot file, only what the list's paths look up is kept.
        wanted = LookedUp(list.names);
        how.keep = [&wanted](std::string_view name) { return wanted.Contains(name); };
    }
    TChangeScan scan;
    if (const std::optional<int> stopped = ScanChanges(context, file, fileName, root, scan, how))
        return *stopped;
    std::vector<std::string> lines, removed;
    if (const std::optional<int> stopped =
            context.args.list ? Listed(context, root, scan.before, list, *ahead, lines, removed)
                              : Compared(context, scan, lines, removed))
        return *stopped;
    if (!scan.before.HasDigests()) {
        context.Say(fileName, Tr("holds no digests (taken without --digest): apply can then "
                                 "check the paths' sizes and times only, not their contents"));
    }

    TOutputFile output;
    if (const TResult<void> opened = output.Open(context.args.output); !opened) {
        context.Say(OutputName(context.args), ErrorText(opened.error().error));
        return kFailed;
    }
    // With the archive on standard output, the names go to standard error, as tar's do.
    FILE* const names = context.args.output ? stdout : stderr;
    int namesError = 0;
    const TPackRequest request{root,
                               &scan.before,
                               std::move(lines),
                               std::move(removed),
                               output.Descriptor(),
                               *format,
                               ahead ? &*ahead : nullptr};
    TPackedEntry packed;
    if (context.args.verbose) {
        packed = [&](const TPatchEntry& entry) {
            context.progress.Clear();
            std::string text = entry.name;
            text.push_back(context.args.null ? '\0' : '\n');
            if (std::fwrite(text.data(), 1, text.size(), names) != text.size() && namesError == 0)
                namesError = errno != 0 ? errno : EIO;
        };
    }
    context.progress.Begin(Tr("packing"));
    const TPackOutcome outcome = PackPatch(
        request,
        [&](const TExportProgress& progress) {
            context.progress.Export(progress);
            return GoOn();
        },
        packed);
    if (context.args.verbose && std::fflush(names) != 0 && namesError == 0)
        namesError = errno != 0 ? errno : EIO;
    if (outcome.stopped || Interrupted()) return StoppedStatus();
    context.progress.Clear();
    for (const TExportFailure& failure : outcome.failures)
        context.Say(Shown(failure.name), CopyFailureText(failure));
    if (outcome.error == EEXIST && outcome.packed == 0 && !outcome.changed) {
        context.Say(root, Fill(Tr("holds %1 at its top, the name of a patch's manifest: it cannot "
                                  "be packed"),
                               {".kestrune-patch"}));
        return kFailed;
    }
    if (outcome.changed) {
        context.Say(OutputName(context.args),
                    Tr("not written: a file changed while it was packed"));
        return kFailed;
    }
    if (outcome.error != 0) {
        context.Say(OutputName(context.args), ErrorText(outcome.error));
        return kFailed;
    }
    if (const TResult<void> committed = output.Commit(); !committed) {
        context.Say(OutputName(context.args), ErrorText(committed.error().error));
        return kFailed;
    }
    if (namesError != 0) {
        context.Say(names == stdout ? Tr("standard output") : Tr("standard error"),
                    ErrorText(namesError));
        return kFailed;
    }
    return outcome.failures.empty() && !scan.leftOut ? kDone : kLeftOut;
}

}  // namespace kestrune::cli
