#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kestrune {

// Owns a file descriptor and closes it on every way out. Closing keeps errno, so that a failed
// call's errno survives the descriptors closed on the way out of it.
class TFd {
  public:
    TFd() = default;
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd() { Reset(); }
    TFd(TFd&& other) noexcept : fd_(other.Release()) {}
    TFd& operator=(TFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.Release();
        }
        return *this;
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset() {
        if (fd_ < 0) return;
        const int error = errno;
        ::close(std::exchange(fd_, -1));
        errno = error;
    }

  private:
    int fd_ = -1;
};

}  // namespace kestrune
