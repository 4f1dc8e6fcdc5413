#pragma once

#include <QString>

// The application's title, formed from the executable's path: the file name without its folder,
// cut at its first ".", with every character after the first in lower case ("/opt/KESTRUNE.bin"
// gives "Kestrune"). Message boxes and the error box carry it as their caption.
QString ApplicationTitle(const QString& executablePath);
