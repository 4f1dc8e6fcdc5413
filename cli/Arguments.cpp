/*
 * Parses the command line into TArguments or a TUsageError, and builds the usage and help texts.
 * Each command has a row in kRules giving its operand counts and the options it accepts.
 * ParseArguments finds the row by the first argument, then walks the rest, taking operands and
 * long or bundled short options and checking each option against that row. After the walk it
 * checks operand counts and rules across options: pack needs a patch name of a known format,
 * --undo excludes --force and --backup, and changes reading standard input needs a folder. Usage
 * errors built with true are the ones for a missing or unknown command or option in first place.
 */
#include "Arguments.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "Messages.h"
#include "PatchPack.h"

namespace kestrune::cli {

namespace {

struct TCommandRule {
    std::string_view name;
    TCommand command;
    // Inclusive bounds on the number of operands.
    std::size_t minOperands, maxOperands;
    bool output, null, removed, digest, by, verbose;  // the options it takes, besides -q
};

// The columns follow TCommandRule. For example, changes takes one or two operands and -o, -0,
// --removed and --by. The apply options and pack's --list are tested by command in ParseArguments,
// not through these flags.
constexpr TCommandRule kRules[] = {
    {"snapshot", TCommand::Snapshot, 1, 1, true, false, false, true, false, false},
    {"changes", TCommand::Changes, 1, 2, true, true, true, false, true, false},
    {"export", TCommand::Export, 2, 3, false, true, false, false, false, true},
    {"pack", TCommand::Pack, 2, 2, true, true, false, false, true, true},
    {"apply", TCommand::Apply, 2, 2, false, false, false, false, false, true},
    {"verify", TCommand::Verify, 2, 2, false, false, false, false, false, true},
};

// "stamp, time or content", from the rules' own table.
std::string RuleNames() {
    // With three rule names a, b and c this gives "a, b or c". With one name it gives no
    // separator.
    std::string names;
    const std::size_t n = std::size(kChangeRuleNames);
    for (std::size_t i = 0; i < n; ++i) {
        // Each name but the first is preceded by a separator, and the last by a translated " or ".
        if (i > 0) names += i + 1 == n ? Tr(" or ") : ", ";
        names += kChangeRuleNames[i].name;
    }
    return names;
}

// A usage error within a command, told without the usage lines.
TUsageError Usage(std::string text) {
    // The false flag leaves the usage lines out of the report.
    return {std::move(text), false};
}

// The help of the patch in one file, after the rest.
std::string PatchHelp() {
    // Appended by HelpText after the general help, followed by ApplyHelp.
    return Tr(R"(
The patch in one file:
  pack FILE DIR -o PATCH
                    compare DIR with the snapshot FILE as changes does, and write the patch
                    as one archive: the new and changed files, links and folders with their
                    bytes, modes, times to the nanosecond and, as root, owners, and first a
                    manifest, .kestrune-patch, naming every path the patch touches, the
                    removed ones too, with what it held before and what it holds after. The
                    format follows PATCH's name: .tar, .tar.gz or .tgz, .tar.xz, .tar.zst,
                    .zip; "-o -" writes a tar to standard output. Taken with --digest, the
                    snapshot lets the patch check contents; without, sizes and times only
      --by RULE     what counts as changed, as for changes
      --list LIST   the paths the patch touches, instead of the comparison ("-": standard
                    input, -0 for NUL-ended names): a name in DIR is added or replaced, one
                    only in the snapshot removed; changes and changes --removed, one after
                    the other, make such a list
  -v, --verbose     name each path once it is in the patch (on standard error with -o -)
)");
}

std::string ApplyHelp() {
    return Tr(
        R"(  apply PATCH DIR   check that every path of DIR holds what the patch was cut from (or what it
                    brings: then it is left alone), listing each one that holds neither; then
                    stage the archive's files in DIR/.kestrune-apply, keep what they replace or
                    remove in BACKUP, put them in place and remove what the patch removes, all
                    synced; stopped at any point, the same command finishes the job
  apply --undo BACKUP DIR
                    put back what BACKUP kept and remove what the patch added
  verify PATCH DIR  exit 0 when DIR holds the patch, 1 when it holds the state before it, 2
                    when neither (the paths on standard error)
      --force       (apply) apply over paths that hold neither state; they are kept in BACKUP
      --backup DIR  (apply) where to keep what the patch replaces or removes; the default is
                    NAME.kestrune-backup-YYYYMMDD-HHMMSS beside DIR
      --dry-run     (apply) check everything, archive included, and print what would be done
  -v, --verbose     (apply, verify) write each path on standard output once it is done or checked
Exit status of apply: 0 done, 1 done but for the paths listed, 2 when a check failed or the
archive was refused, with nothing changed.
)");
}

}  // namespace

// The first argument picks the command, or is --help, -h or --version. Options and operands may
// then come in any order, until "--".
std::variant<TArguments, TUsageError> ParseArguments(const std::vector<std::string>& args) {
    TArguments parsed;
    if (args.empty()) return TUsageError{Tr("no command given"), true};
    const std::string& first = args[0];
    // Help at the start returns a default TArguments, whose command is left as its default.
    if (first == "--help" || first == "-h") return parsed;
    if (first == "--version") {
        parsed.command = TCommand::Version;
        return parsed;
    }
    const TCommandRule* rule = nullptr;
    // The loop does not stop at a match. Since the names differ, at most one rule is found.
    for (const TCommandRule& r : kRules) {
        if (first == r.name) rule = &r;
    }
    if (rule == nullptr) {
        // A lone "-" is reported as an unknown command, not an unknown option.
        const bool option = first.size() > 1 && first[0] == '-';
        return TUsageError{
            Fill(option ? Tr("unknown option '%1'") : Tr("unknown command '%1'"), {first}), true};
    }
    parsed.command = rule->command;

    const auto unknown = [&](const std::string& option) {
        return Usage(Fill(Tr("'%1' takes no option '%2'"), {first, option}));
    };
    const auto needsFile = [&](const char* option) {
        return Usage(Fill(Tr("option '%1' needs a file name"), {option}));
    };
    bool optionsEnded = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Arguments after "--", a lone "-" (standard input or output), one-character arguments and
        // anything not starting with '-' are operands.
        if (optionsEnded || arg == "-" || arg.size() < 2 || arg[0] != '-') {
            parsed.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help") {
            parsed.command = TCommand::Help;
            return parsed;
        } else if (arg == "--quiet") {
            parsed.quiet = true;
        } else if (arg == "--verbose" && rule->verbose) {
            parsed.verbose = true;
        } else if (arg == "--null" && rule->null) {
            parsed.null = true;
        } else if (arg == "--removed" && rule->removed) {
            parsed.removed = true;
        } else if (arg == "--digest" && rule->digest) {
            parsed.digest = true;
        } else if ((arg == "--by" || arg.starts_with("--by=")) && rule->by) {
            std::string name;
            if (arg.size() > 4) {
                name = arg.substr(5);
            } else if (i + 1 < args.size()) {
                name = args[++i];
            } else {
                return Usage(Fill(Tr("option '--by' needs a rule: %1"), {RuleNames()}));
            }
            parsed.by = ChangeRuleNamed(name);
            if (!parsed.by)
                return Usage(Fill(Tr("unknown rule '%1' for '--by': %2"), {name, RuleNames()}));
        } else if ((arg == "--list" || arg.starts_with("--list=")) &&
                   rule->command == TCommand::Pack) {
            // "--list" is 6 characters and "--list=" 7, so a longer argument carries its value
            // inline.
            if (arg.size() > 6) {
                parsed.list = arg.substr(7);
            } else if (i + 1 < args.size()) {
                parsed.list = args[++i];
            } else {
                return needsFile("--list");
            }
            // An empty name is refused in both forms, for example "--list=".
            if (parsed.list->empty()) return needsFile("--list");
        } else if ((arg == "--output" || arg.starts_with("--output=")) && rule->output) {
            // "--output" is 8 characters and "--output=" 9.
            if (arg.size() > 8) {
                parsed.output = arg.substr(9);
            } else if (i + 1 < args.size()) {
                parsed.output = args[++i];
            } else {
                return needsFile("--output");
            }
            if (parsed.output->empty()) return needsFile("--output");
        } else if (rule->command == TCommand::Apply &&
                   (arg == "--force" || arg == "--dry-run" || arg == "--undo")) {
            (arg == "--force"  ? parsed.force
             : arg == "--undo" ? parsed.undo
                               : parsed.dryRun) = true;
        } else if (rule->command == TCommand::Apply &&
                   (arg == "--backup" || arg.starts_with("--backup="))) {
            // "--backup" is 8 characters and "--backup=" 9.
            if (arg.size() > 8) {
                parsed.backup = arg.substr(9);
            } else if (i + 1 < args.size()) {
                parsed.backup = args[++i];
            } else {
                return Usage(Fill(Tr("option '%1' needs a folder name"), {"--backup"}));
            }
            if (parsed.backup->empty())
                return Usage(Fill(Tr("option '%1' needs a folder name"), {"--backup"}));
        } else if (arg.starts_with("--")) {
            return unknown(arg);
        } else {
            // Short options, which may be bundled: -q0, -oFILE, -o FILE.
            for (std::size_t k = 1; k < arg.size(); ++k) {
                const char c = arg[k];
                if (c == 'q') {
                    parsed.quiet = true;
                } else if (c == 'h') {
                    parsed.command = TCommand::Help;
                    return parsed;
                } else if (c == '0' && rule->null) {
                    parsed.null = true;
                } else if (c == 'v' && rule->verbose) {
                    parsed.verbose = true;
                } else if (c == 'o' && rule->output) {
                    if (k + 1 < arg.size()) {
                        parsed.output = arg.substr(k + 1);
                    } else if (i + 1 < args.size()) {
                        parsed.output = args[++i];
                    } else {
                        return needsFile("-o");
                    }
                    if (parsed.output->empty()) return needsFile("-o");
                    // The rest of the argument was taken as the file name, so no further letters
                    // are read.
                    break;
                } else {
                    return unknown(std::string("-") + c);
                }
            }
        }
    }
    if (parsed.operands.size() < rule->minOperands)
        return Usage(Fill(Tr("'%1': missing operand"), {first}));
    if (parsed.operands.size() > rule->maxOperands)
        return Usage(
            Fill(Tr("'%1': extra operand '%2'"), {first, parsed.operands[rule->maxOperands]}));
    // A patch is named, or "-" sends it to standard output, and its name says its format.
    if (parsed.command == TCommand::Pack) {
        if (!parsed.output)
            return Usage(
                Tr("'pack': name the patch with -o PATCH (\"-\": a tar on standard output)"));
        // "-" skips the format check, since it always writes a tar. A file name must map to a
        // known format.
        if (*parsed.output != "-" && !PatchFormatOf(*parsed.output))
            return Usage(Fill(Tr("'%1': the patch's name must end in .tar, .tar.gz, .tgz, .tar.xz, "
                                 ".tar.zst or .zip"),
                              {*parsed.output}));
    }
    // Standard output is where a result goes without -o.
    if (parsed.output == "-") parsed.output.reset();
    if (parsed.undo && (parsed.force || parsed.backup))
        return Usage(Fill(Tr("'%1' takes no option '%2' with '--undo'"),
                          {first, parsed.force ? "--force" : "--backup"}));
    // A snapshot read from standard input is read once: the folder it names cannot be read
    // from its header first.
    if (parsed.command == TCommand::Changes && parsed.operands[0] == "-" &&
        parsed.operands.size() < 2)
        return Usage(
            Tr("'changes': give the folder to compare when the snapshot is read from "
               "standard input"));
    return parsed;
}

// The first form is prefixed by "Usage:" and each later one by "or:", right-aligned with it and
// followed by the program name.
std::string UsageLines(const std::string& program) {
    const std::string usage = Tr("Usage:"), orr = Tr("or:");
    // "or:" ends where "Usage:" ends, in whatever language: the forms begin in one column.
    const auto width = [](std::string_view text) {
        // Counts UTF-8 characters by skipping continuation bytes. For "Usage:" (6) and "or:" (3),
        // the indent is 3 spaces.
        return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // not a continuation byte
        }));
    };
    // When "or:" is the wider of the two, no indent is added.
    const std::string indent(width(usage) > width(orr) ? width(usage) - width(orr) : 0, ' ');
    const std::string also = indent + orr + " " + program;
    return usage + " " + program + " [FILE.mtree | DIR]   " + Tr("open the window") + "\n" + also +
           " snapshot DIR [-o FILE|-] [--digest]\n" + also +
           " changes FILE|- [DIR] [-o LIST|-] [-0] [--removed] [--by stamp|time|content]\n" + also +
           " export SRC DEST [LIST|-] [-0] [-v]\n" + also +
           " pack FILE.mtree DIR -o PATCH|- [--by stamp|time|content] [--list LIST|-] [-0] [-v]\n" +
           also + " apply PATCH|- DIR [--force] [--backup BACKUP] [--dry-run] [-v]\n" + also +
           " apply --undo BACKUP DIR [--dry-run] [-v]\n" + also + " verify PATCH|- DIR [-v]\n";
}

// The usage lines, then the general help, the help on the patch file and the apply help.
std::string HelpText(const std::string& program) {
    return UsageLines(program) + Tr(R"(
Record a folder tree, find what a patch added or changed in it, and copy exactly those
files, with their folders, into another folder. Without a command, the window opens: empty,
with the folder DIR in its folder box, or with the snapshot file FILE.mtree loaded.

  snapshot DIR      walk DIR and write its snapshot (mtree format) to FILE or standard output;
                    it returns once no later write can leave a file with a time it recorded
  changes FILE DIR  walk DIR again, compare it with the snapshot FILE ("-": standard input, DIR
                    then needed) and write the names of the new and changed files, in walk
                    order, one a line; a new folder that holds nothing as its name with a
                    trailing "/". Without DIR, the folder the snapshot was taken of
  export SRC DEST   copy the files named in LIST (standard input when LIST is missing or "-")
                    from SRC to the same places below DEST, creating DEST with its missing
                    parents and the folders the files need; relative folders are taken from
                    the current folder

Options:
  -o, --output FILE  write to FILE (atomically: a temporary file beside it, then a rename);
                     "-" is standard output, "./-" a file named "-"
  -0, --null         names end in a NUL byte instead of a line end, in lists written and read;
                     names that cannot stand as one line are then listed too
      --digest       (snapshot) record each file's SHA-256 digest, for --by content
      --by RULE      (changes) what counts as changed:
                       stamp    the last-write time in two-second slots, as the window sees it
                       time     the type, the size or the last-write time to the nanosecond
                       content  the bytes, by digest: a re-stamped file with the same bytes is
                                not listed, a same-size rewrite that kept its time is
                     the default is content for a snapshot taken with --digest, time otherwise
      --removed      (changes) list the files of the snapshot that are gone from DIR instead,
                     and the removed folders that held nothing, with a trailing "/"
  -v, --verbose      (export) write each line on standard output once it is in place
  -q, --quiet        no progress line (it is shown only when standard error is a terminal)
  -h, --help         show this help and exit
      --version      show the version and exit

Exit status: 0 when everything was done; 1 when something was left out (an unreadable folder,
a file that could not be read for its digest, a name that cannot stand as a line without -0, a
line that did not copy), the reasons on standard error; 2 for a usage error or a failure that
stopped the command (a missing or unreadable root folder, a bad snapshot file, a destination
that cannot be used); 128 + the signal's number when stopped by Ctrl+C (130), SIGTERM or SIGHUP.

Messages follow the locale (LANG, LC_ALL); for messages a script reads, run with LC_ALL=C.
)") + PatchHelp() +
           ApplyHelp();
}

}  // namespace kestrune::cli
