#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ChangeRule.h"

namespace kestrune::cli {

enum class TCommand { Help, Version, Snapshot, Changes, Export };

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
};

// The arguments after the program's name, or the text of a usage error.
std::variant<TArguments, std::string> ParseArguments(const std::vector<std::string>& args);

// What --help prints; `program` is the name the program was started by.
std::string HelpText(const std::string& program);

}  // namespace kestrune::cli
