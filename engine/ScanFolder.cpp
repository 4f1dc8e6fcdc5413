#include "ScanFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune {

namespace {

bool MatchesEveryName(std::string_view mask) { return mask == "*" || mask == "*.*"; }

// The state of one walk, shared by every level of the recursion.
class TWalk {
public:
    TWalk(const std::string& root, std::string_view mask, TSnapshot& target,
          const TProgressTick& tick, TScanOutcome& outcome)
        : root_(root),
          mask_(mask),
          everyName_(MatchesEveryName(mask)),
          target_(target),
          tick_(tick),
          outcome_(outcome) {}

    void Run() {
        const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            outcome_.unreadableFolders.push_back(root_);
            return;
        }
        WalkDirectory(fd);
    }

private:
    // Lists the folder open at `fd`, whose relative name is the current prefix_, and descends
    // into each subfolder where it comes up. Takes ownership of `fd`.
    void WalkDirectory(int fd) {
        DIR* dir = fdopendir(fd);
        if (dir == nullptr) {
            close(fd);
            outcome_.unreadableFolders.push_back(FolderPath());
            return;
        }
        while (!stopped()) {
            errno = 0;
            const dirent* entry = readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) outcome_.unreadableFolders.push_back(FolderPath());
                break;
            }
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            if (!everyName_ && !MatchesMask(name, mask_)) continue;

            unsigned char type = entry->d_type;
            struct stat st;
            bool haveStat = false;
            if (type != DT_DIR) {
                // Files need their stamp anyway; an unknown type is settled by the same call.
                if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
                haveStat = true;
                type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            }
            if (type == DT_DIR) {
                Descend(dirfd(dir), name);
            } else if (haveStat) {
                Record(name, st);
            }
        }
        closedir(dir);
    }

    void Descend(int parentFd, const char* name) {
        const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const std::size_t restore = prefix_.size();
        prefix_.append(name).push_back('/');
        if (fd >= 0) {
            WalkDirectory(fd);
        } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
            // Gone, or replaced by a file or a link since it was listed, is not a failure.
            outcome_.unreadableFolders.push_back(FolderPath());
        }
        prefix_.resize(restore);
    }

    void Record(const char* name, const struct stat& st) {
        const std::size_t restore = prefix_.size();
        prefix_.append(name);
        target_.Append(prefix_, PackStamp(st.st_mtim));
        prefix_.resize(restore);
        if (++counter_ == kTickInterval) {
            counter_ = 0;
            if (tick_ && !tick_()) outcome_.stopped = true;
        }
    }

    bool stopped() const { return outcome_.stopped; }

    // The current folder as a path built from the root text, for reporting.
    std::string FolderPath() const {
        if (prefix_.empty()) return root_;
        std::string path = root_;
        if (path.empty() || path.back() != '/') path.push_back('/');
        path.append(prefix_, 0, prefix_.size() - 1);
        return path;
    }

    const std::string& root_;
    const std::string_view mask_;
    const bool everyName_;
    TSnapshot& target_;
    const TProgressTick& tick_;
    TScanOutcome& outcome_;
    std::string prefix_;  // relative name of the current folder, with a trailing "/", or empty
    int counter_ = 0;
};

}  // namespace

bool MatchesMask(std::string_view name, std::string_view mask) {
    if (MatchesEveryName(mask)) return true;
    const std::string n(name);
    const std::string m(mask);
    if (fnmatch(m.c_str(), n.c_str(), FNM_CASEFOLD) == 0) return true;
    // "name.*" also matches "name" without any dot.
    if (m.size() >= 2 && m.ends_with(".*") && n.find('.') == std::string::npos) {
        return fnmatch(m.substr(0, m.size() - 2).c_str(), n.c_str(), FNM_CASEFOLD) == 0;
    }
    return false;
}

TScanOutcome ScanFolder(const std::string& root, std::string_view mask, TSnapshot& target,
                        const TProgressTick& tick) {
    TScanOutcome outcome;
    TWalk(root, mask, target, tick, outcome).Run();
    return outcome;
}

}  // namespace kestrune
