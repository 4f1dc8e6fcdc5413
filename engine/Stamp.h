#pragma once

#include <cstdint>
#include <ctime>

namespace kestrune {

// A file's last-write time packed in the MS-DOS date-time format: the high 16 bits hold
// (year - 1980) * 512 + month * 32 + day, the low 16 bits hours * 2048 + minutes * 32 + seconds
// / 2. Two seconds is the resolution.
using TStamp = std::uint32_t;

// Packs a last-write time. The broken-down time is taken in universal time, so the stamp of an
// unchanged file does not depend on the time zone or the daylight-saving state of the moment
// the folder is scanned. A time outside the packable years 1980..2107 gets a stamp whose month
// field is 0 (never a real date), derived from the time's two-second slot, so it is stable while
// the file stays unchanged and differs for practically every other time.
TStamp PackStamp(const std::timespec& lastWrite);

}  // namespace kestrune
