// The floor of a walk on this machine: lists every folder below ROOT with getdents64 and reads
// every entry with statx (type, mode, size, last-write time; links not followed), on as many
// threads as the process may use cores, in no particular order, keeping nothing. Whatever a walk
// must do beyond that (its order, its names, its snapshot) costs more than this; the benchmark
// times ours against it.
//
// Usage: kestrune_bench_floor ROOT [--threads N]
// Prints "entries N folders M threads T" on standard output; exits with 1 when ROOT cannot be
// listed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProcessLimits.h"

namespace {

// Folders still to list, shared by every thread; a thread ends once none is left and none is
// being listed, so none can come.
class TFolders {
  public:
    explicit TFolders(std::string root) { pending_.push_back(std::move(root)); }

    // The next folder to list; false once the walk is over.
    bool Take(std::string& folder) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !pending_.empty() || listing_ == 0; });
        if (pending_.empty()) return false;
        folder = std::move(pending_.back());
        pending_.pop_back();
        ++listing_;
        return true;
    }

    // Hands back the subfolders of a folder just listed.
    void Done(std::vector<std::string>& found) {
        const std::lock_guard lock(mutex_);
        --listing_;
        for (std::string& folder : found) pending_.push_back(std::move(folder));
        if (!found.empty() || listing_ == 0) wake_.notify_all();
        found.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> pending_;
    unsigned listing_ = 0;
};

struct TCounts {
    std::size_t entries = 0;
    std::size_t folders = 0;
    bool rootFailed = false;
};

void Walk(TFolders& folders, TCounts& counts, const std::string& root) {
    std::vector<char> buffer(1 << 16);
    std::vector<std::string> found;
    std::string folder;
    while (folders.Take(folder)) {
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (folder == root) counts.rootFailed = true;
            folders.Done(found);
            continue;
        }
        ++counts.folders;
        for (;;) {
            const ssize_t got = getdents64(fd, buffer.data(), buffer.size());
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
                struct statx st;
                if (statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                          STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME, &st) != 0)
                    continue;
                ++counts.entries;
                if (S_ISDIR(st.stx_mode)) found.push_back(folder + "/" + name);
            }
        }
        close(fd);
        folders.Done(found);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROOT [--threads N]\n", argv[0]);
        return 2;
    }
    unsigned threads = kestrune::UsableCores();
    if (argc == 4 && std::strcmp(argv[2], "--threads") == 0)
        threads = static_cast<unsigned>(std::max(1, std::atoi(argv[3])));
    const std::string root = argv[1];
    TFolders folders(root);
    std::vector<TCounts> counts(threads);
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i)
        workers.emplace_back([&, i] { Walk(folders, counts[i], root); });
    Walk(folders, counts[0], root);
    for (std::thread& worker : workers) worker.join();
    TCounts total;
    for (const TCounts& c : counts) {
        total.entries += c.entries;
        total.folders += c.folders;
        total.rootFailed = total.rootFailed || c.rootFailed;
    }
    std::printf("entries %zu folders %zu threads %u\n", total.entries, total.folders, threads);
    return total.rootFailed ? 1 : 0;
}
