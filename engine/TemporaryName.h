#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// `prefix` and six random letters or digits: the name of a temporary file beside its target, for
// the output file and the export's staged copies alike. Another file may have the name already: a
// caller that meets EEXIST asks again.
std::string TemporaryName(std::string_view prefix);

}  // namespace kestrune
