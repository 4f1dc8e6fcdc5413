#pragma once

#include <string>

namespace kestrune {

// The folder that holds `path`, as the system resolves it: the text before the last "/", "/" for
// an entry of the file system's root, and "." for a bare name, which lies in the current folder.
inline std::string ParentFolder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace kestrune
