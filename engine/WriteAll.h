#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

#include "Result.h"

namespace kestrune {

// Writes all `size` bytes at `data` to `fd`, however few each write takes: where the descriptor
// stands, or at the offset `at` (pwrite) when it is not negative. A write that a signal
// interrupts is made again, once `goOn` (where there is one) has answered true; its false fails
// the writing with EINTR. Otherwise fails with the errno of the failed write. The one loop of
// this kind for the snapshot file, the export's copies and the command line's lists.
TResult<void> WriteAll(int fd, const char* data, std::size_t size, off_t at = -1,
                       const std::function<bool()>& goOn = {});

}  // namespace kestrune
