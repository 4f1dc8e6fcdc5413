#pragma once

#include <string>
#include <string_view>

#include "Export.h"
#include "SnapshotFile.h"

namespace kestrune::cli {

// The name messages begin with: the last component of the name the program was started by.
void SetProgramName(const char* argv0);
const std::string& ProgramName();

// "PROGRAM: ABOUT: WHAT" on standard error, on a line of its own.
void Report(std::string_view about, std::string_view what);

// `name` made fit for one line of a message: control characters, line breaks (also U+0085,
// U+2028, U+2029) and backslashes as C-style escapes, bytes that are not UTF-8 as "\ooo".
std::string Shown(std::string_view name);

// What is wrong with a snapshot file, in plain English.
std::string FaultText(TSnapshotFault fault, int error);

// Why one line of an export did not copy, in plain English, with the system's words for the
// error behind it where there is one.
std::string CopyFailureText(const TExportFailure& failure);

// The system's words for an errno value.
std::string ErrorText(int error);

}  // namespace kestrune::cli
