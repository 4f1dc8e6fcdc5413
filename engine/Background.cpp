#include "Background.h"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace kestrune {

namespace {

std::atomic<bool> failThreadStarts{false};

}  // namespace

bool TryStartThread(std::thread& thread, std::function<void()> work) {
    try {
        if (failThreadStarts.load())
            throw std::system_error(EAGAIN, std::generic_category(), "thread start");
        thread = std::thread(std::move(work));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void FailThreadStartsForTests(bool fail) {
    failThreadStarts.store(fail);
}

}  // namespace kestrune
