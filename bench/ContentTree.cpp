#include "ContentTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "ProcessLimits.h"

namespace fs = std::filesystem;

namespace kestrune::bench {

namespace {

constexpr std::uint64_t kSmallest = 4 << 10;  // 4 KiB
constexpr double kSizeSpread = 14;            // 2^14 * 4 KiB = 64 MiB
constexpr std::time_t kOldTime = 1700000000;  // the files' time before the patch
constexpr std::time_t kNewTime = kOldTime + 86400;

// Sizes spread evenly on a logarithmic scale, as installs hold many small files and a few large
// ones; the same seed always gives the same files.
std::vector<TContentFile> PlanContent(double gib) {
    std::vector<TContentFile> files;
    const auto total = static_cast<std::uint64_t>(gib * 1024 * 1024 * 1024);
    std::uint64_t planned = 0;
    std::uint32_t x = 20261217;
    for (std::size_t i = 0; planned < total; ++i) {
        x = x * 1103515245u + 12345u;
        const double u = static_cast<double>(x >> 8) / static_cast<double>(1u << 24);
        const auto size =
            static_cast<std::uint64_t>(static_cast<double>(kSmallest) * std::exp2(u * kSizeSpread));
        // Appended piece by piece: GCC 12 warns falsely about "literal" + std::string at -O3.
        std::string name = "d";
        name.append(std::to_string(i % 37)).append("/f").append(std::to_string(i)).append(".bin");
        files.push_back({std::move(name), size});
        planned += size;
    }
    return files;
}

// Bytes that no file system stores as a hole or compresses away, different in every file.
bool WriteContentFile(const std::string& path, std::uint64_t size, std::uint32_t seed) {
    std::vector<char> block(1 << 20);
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : block) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t done = 0; done < size && out;) {
        const std::uint64_t n = std::min<std::uint64_t>(block.size(), size - done);
        block[0] = static_cast<char>(done >> 20);
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    return static_cast<bool>(out);
}

bool SetTime(const std::string& path, std::time_t time) {
    const timespec times[2] = {{time, 0}, {time, 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace

std::vector<TContentFile> MakeContentTree(const std::string& root, double gib,
                                          std::uint64_t& bytes) {
    std::error_code ec;
    fs::remove_all(root, ec);
    std::vector<TContentFile> files = PlanContent(gib);
    bytes = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string path = root + "/" + files[i].name;
        fs::create_directories(fs::path(path).parent_path(), ec);
        if (!WriteContentFile(path, files[i].size, static_cast<std::uint32_t>(i)) ||
            !SetTime(path, kOldTime)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return {};
        }
        bytes += files[i].size;
    }
    return files;
}

std::set<std::string> ApplyContentPatch(const std::string& root,
                                        const std::vector<TContentFile>& files) {
    std::set<std::string> changed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string path = root + "/" + files[i].name;
        if (i % 100 == 7) {
            std::ofstream(path, std::ios::binary | std::ios::app) << 'x';
            SetTime(path, kOldTime);
            changed.insert(files[i].name);
        } else if (i % 50 == 3) {
            // The middle byte turned into another: a fixed byte would leave about one file in
            // 256 as it was, and the count of what changed would be wrong.
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            const auto middle = static_cast<off_t>(files[i].size / 2);
            char byte = 0;
            if (fd >= 0 && ::pread(fd, &byte, 1, middle) == 1) {
                byte = static_cast<char>(~byte);
                if (::pwrite(fd, &byte, 1, middle) == 1) changed.insert(files[i].name);
            }
            if (fd >= 0) ::close(fd);
            SetTime(path, kOldTime);
        } else if (i % 10 == 5) {
            SetTime(path, kNewTime);
        }
    }
    return changed;
}

std::vector<std::string> Sha256sumOnEveryCore(const std::string& root) {
    return {"sh", "-c",
            "find \"$0\" -type f -print0 | xargs -0 -n1 -P" + std::to_string(UsableCores()) +
                " sha256sum",
            root};
}

}  // namespace kestrune::bench
