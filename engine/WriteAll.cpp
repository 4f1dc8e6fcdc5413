/*
 * Repeats write or pwrite until every byte is out, moving the data pointer, and for pwrite the
 * offset, on by what each call took.
 */
#include "WriteAll.h"

#include <unistd.h>

#include <cerrno>

namespace kestrune {

TResult<void> WriteAll(int fd, const char* data, std::size_t size, off_t at,
                       const std::function<bool()>& goOn) {
    std::size_t done = 0;
    // A size of 0 makes no call and succeeds.
    while (done < size) {
        const ssize_t n =
            at < 0 ? ::write(fd, data + done, size - done)
                   : ::pwrite(fd, data + done, size - done, at + static_cast<off_t>(done));
        // Only EINTR is retried, and only while goOn agrees.
        if (n < 0 && errno == EINTR) {
            if (goOn && !goOn()) return Errno(EINTR);
            continue;
        }
        if (n < 0) return Errno(errno);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace kestrune
