#include "ProgramFolder.h"

#include <unistd.h>

#include <string_view>

namespace kestrune {

std::string ProgramFolder() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    // A path as long as the room may have been cut short.
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof self) return {};
    const std::string_view path(self, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return std::string(path.substr(0, slash + 1));
}

}  // namespace kestrune
