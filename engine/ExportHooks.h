#pragma once

#include <sys/types.h>

#include <ctime>

#include <cstddef>

namespace kestrune {

// The export's seams for tests: each one reaches a path that the kernel and file systems the tests
// run on would not take by themselves (the other is UseOpenat2ForTests in OpenBeneath.h). Nothing
// but a test changes them; the defaults are what the export does.
struct TExportHooks {
    // Stands for copy_file_range(2), so that a test can answer as a file system that copies less
    // than it was asked to.
    ssize_t (*copyRange)(int in, off_t* inOffset, int out, off_t* outOffset, std::size_t length,
                         unsigned flags) = nullptr;
    // Stands for fsync(2) wherever the export or an output file (OutputFile.h) makes a file or a
    // folder durable one at a time, so that a test can answer as a failing device does.
    int (*fsync)(int fd) = nullptr;
    // Stands for utimensat(2) with AT_SYMLINK_NOFOLLOW where a link's copy gets the link's time,
    // so that a test can answer as a file system that cannot set a link's own time.
    int (*linkTimes)(int folder, const char* name, const struct timespec times[2]) = nullptr;
    // Writes every copy under a temporary name from the start, as where the file system has no
    // unnamed files (O_TMPFILE), so that a test can take that way too.
    bool namedTemporaries = false;
};

// The one set of seams. Not safe to change while an export runs.
TExportHooks& ExportHooks();

}  // namespace kestrune
