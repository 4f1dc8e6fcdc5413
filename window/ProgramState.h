#pragma once

#include <cstddef>
#include <string>

#include "Snapshot.h"

// The workflow's program-wide state, alive from the window's creation to the end of the process.

// The before snapshot, filled by the first scan or loaded from a snapshot file; emptied only by a
// reset. It keeps what a snapshot file records of each entry (TSnapshot::WithDetails) and its
// tree, so that it can be saved as the file the command line writes, and its digests where the
// content rule took them or the file held them.
extern kestrune::TSnapshot BeforeList;
// The after snapshot, filled by the second scan with details, so that new empty folders are listed
// and the time and content rules have what they read; emptied by a reset and by a second scan that
// lists no file.
extern kestrune::TSnapshot AfterList;
// The folder of the most recent scan, as typed or picked; the export copies from it. A reset
// leaves it as it is.
extern std::string BaseFolder;

// The entries of `snapshot` that are not folders: the files a scan recorded.
std::size_t FilesIn(const kestrune::TSnapshot& snapshot);
