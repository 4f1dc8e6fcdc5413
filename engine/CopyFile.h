#pragma once

#include <optional>
#include <string>

#include "Export.h"

namespace kestrune {

struct TCopyError {
    TCopyFailure reason;
    int error;
};

// Copies the file, symbolic link or nothing at `source` to `target`, whose folder exists.
// Contents, permission bits and the last-write time are kept; a link is recreated with the same
// target. The copy is written to a temporary file in the target's folder and renamed over `target`
// only when complete, so a failure leaves no partial file and keeps what stood at `target`.
// A target file whose permission bits grant no write is kept. A FIFO, socket or device source is
// refused without being opened for reading in a way that could block.
// Returns nothing on success, the reason otherwise.
std::optional<TCopyError> CopyOneFile(const std::string& source, const std::string& target);

}  // namespace kestrune
