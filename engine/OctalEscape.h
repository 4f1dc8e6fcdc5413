#pragma once

#include <string>

namespace kestrune {

// Appends `c` as a backslash and three octal digits ("\040" for a space), the escape that both
// the snapshot file and the command line's messages write for a byte they do not show as it is.
inline void AppendOctalEscape(std::string& out, unsigned char c) {
    const char escape[4] = {'\\', static_cast<char>('0' + (c >> 6)),
                            static_cast<char>('0' + ((c >> 3) & 7)),
                            static_cast<char>('0' + (c & 7))};
    out.append(escape, 4);
}

}  // namespace kestrune
