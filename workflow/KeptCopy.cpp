#include "KeptCopy.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Background.h"
#include "SnapshotFile.h"

namespace {

// The user's home: HOME where it is an absolute path, else the one the password database records
// (a service or `env -i` may start the program without HOME). Empty when neither gives one.
std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return {};
    return found->pw_dir;
}

}  // namespace

std::string KeptCopyFolder() {
    // XDG_STATE_HOME counts only as an absolute path; anything else means the default.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/kestrune";
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.local/state/kestrune";
}

std::string KeptCopyPath() {
    const std::string folder = KeptCopyFolder();
    return folder.empty() ? std::string() : folder + "/last-before.mtree";
}

void TKeptCopy::Start(const kestrune::TSnapshot& snapshot) {
    Wait();
    // Read here, on the window's thread: the environment is not for other threads to read.
    const std::string folder = KeptCopyFolder();
    const std::string path = KeptCopyPath();
    if (path.empty()) return;  // no home to keep it in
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
