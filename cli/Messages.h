#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "Export.h"
#include "SnapshotFile.h"

namespace kestrune::cli {

// Turns on the messages' language: the locale the environment names (LANG, LC_ALL,
// LC_MESSAGES, LANGUAGE), and the program's catalogue "kestrune", looked for in `share/locale`
// beside the folder that holds the program (/usr/bin/Kestrune: /usr/share/locale; a build: the
// catalogue it compiled), or else in the folder the build was configured to install it in.
// Under the C locale, and where no catalogue has a text, the English text is used.
void StartTranslations();

// The text in the messages' language; `english` is the text's key in the catalogue.
const char* Tr(const char* english);

// `pattern` with "%1", "%2", ... replaced by `values` in order, so that a translation may put
// them where its language wants them.
std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> values);

// The name messages begin with: the last component of the name the program was started by.
void SetProgramName(const char* argv0);
const std::string& ProgramName();

// "PROGRAM: ABOUT: WHAT" on standard error, on a line of its own.
void Report(std::string_view about, std::string_view what);

// `name` made fit for one line of a message: control characters, line breaks (also U+0085,
// U+2028, U+2029) and backslashes as C-style escapes, bytes that are not UTF-8 as "\ooo".
std::string Shown(std::string_view name);

// What is wrong with a snapshot file, in plain words.
std::string FaultText(TSnapshotFault fault, int error);

// Why one line of an export did not copy, in plain words, with the system's words for the
// error behind it where there is one.
std::string CopyFailureText(const TExportFailure& failure);

// The system's words for an errno value.
std::string ErrorText(int error);

}  // namespace kestrune::cli
