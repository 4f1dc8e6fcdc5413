#include "KeptCopy.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "Background.h"
#include "SnapshotFile.h"

std::string KeptCopyFolder() {
    // XDG_STATE_HOME counts only as an absolute path; anything else means the default.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/kestrune";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.local/state/kestrune";
}

std::string KeptCopyPath() {
    return KeptCopyFolder() + "/last-before.mtree";
}

void TKeptCopy::Start(const kestrune::TSnapshot& snapshot) {
    Wait();
    // Read here, on the window's thread: the environment is not for other threads to read.
    const std::string folder = KeptCopyFolder();
    const std::string path = KeptCopyPath();
    const auto write = [&snapshot, folder, path] {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        kestrune::SaveSnapshotFile(path, snapshot, [](kestrune::TTickReason) { return true; });
    };
    // Without a thread to spare the copy is written here, which only makes this scan end later.
    if (!kestrune::TryStartThread(writer_, write)) write();
}

void TKeptCopy::Wait() {
    if (writer_.joinable()) writer_.join();
}
