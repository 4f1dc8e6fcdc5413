#pragma once

#include <cstddef>
#include <optional>

namespace kestrune {

// Raises the process's soft limit of open files to its hard limit, as programs that walk deep
// trees do at start. Does nothing when the limit cannot be read or changed.
void RaiseOpenFileLimit();

// The soft limit of open files; nothing when there is none or it cannot be read.
std::optional<std::size_t> SoftOpenFileLimit();

// How many folders a walk may keep open at once: a quarter of the soft limit of open files, so
// that the rest of the program keeps most of its descriptors, at least 4 and at most 1024.
std::size_t FolderDescriptorBudget();

// The cores this process may run on: those of its affinity mask (so that `taskset -c 0,1` gives
// 2), or what the system reports where the mask cannot be read; at least 1.
unsigned UsableCores();

}  // namespace kestrune
