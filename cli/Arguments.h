#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ChangeRule.h"

namespace kestrune::cli {

enum class TCommand { Help, Version, Snapshot, Changes, Export, Pack, Apply, Verify };

// A command line taken apart. Options may stand anywhere after the command; "--" ends them.
struct TArguments {
    TCommand command = TCommand::Help;
    std::vector<std::string> operands;
    std::optional<std::string> output;  // -o FILE
    bool null = false;                  // -0, --null
    bool removed = false;               // --removed
    bool digest = false;                // --digest
    std::optional<TChangeRule> by;      // --by RULE
    bool quiet = false;                 // -q, --quiet
    bool verbose = false;               // -v, --verbose
    std::optional<std::string> list;    // --list LIST (pack): "-" is standard input
    // apply
    bool force = false;                 // --force
    bool dryRun = false;                // --dry-run
    bool undo = false;                  // --undo: the operands are BACKUP DIR
    std::optional<std::string> backup;  // --backup DIR
};

// What is wrong with a command line: its text, and whether the command itself was not
// understood, which is told with the usage lines.
struct TUsageError {
    std::string text;
    bool showUsage = false;
};

// The arguments after the program's name, or the usage error. A file operand "-" and "-o -" stand
// for standard input and standard output ("./-" names a file called "-"): TArguments then holds
// "-" as the operand and no output file.
std::variant<TArguments, TUsageError> ParseArguments(const std::vector<std::string>& args);

// The usage lines, one form of the command line each; `program` is the name the program was
// started by.
std::string UsageLines(const std::string& program);

// What --help prints: the usage lines and the rest of the help.
std::string HelpText(const std::string& program);

}  // namespace kestrune::cli
