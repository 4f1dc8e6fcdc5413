#pragma once

#include <string>

#include "Snapshot.h"

// The workflow's program-wide state, alive from the window's creation to the end of the process.

// The before snapshot, filled by the first scan; emptied only by a reset.
extern kestrune::TSnapshot BeforeList;
// The after snapshot, filled by the second scan; emptied by a reset and by a second scan that
// lists no file.
extern kestrune::TSnapshot AfterList;
// The folder of the most recent scan, as typed or picked; the export copies from it. A reset
// leaves it as it is.
extern std::string BaseFolder;
