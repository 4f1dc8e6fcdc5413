#pragma once

#include <string>

namespace kestrune {

// The folder the running program lies in, with a trailing "/", found through the program's real
// path, so that the installed program and a build alike find what lies at a fixed place beside
// them. Empty when the path cannot be read.
std::string ProgramFolder();

}  // namespace kestrune
