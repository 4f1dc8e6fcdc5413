/*
 * Plans a test tree from a file count and a seed, writes it to disk, and applies or undoes its
 * patch. PlanTree draws every choice from one mt19937 seeded with `seed`, in a fixed order, so the
 * same count and seed give the same plan; moving or adding a draw changes every later choice.
 * GenerateTree, ApplyPatch and RevertPatch only read the plan. GenerateTree runs first on a root
 * that does not exist yet. ApplyPatch and RevertPatch can then alternate on that tree or on a copy
 * of it.
 */
#include "Tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string_view>

namespace kestrune::bench {

namespace {

// FileName takes its Cyrillic picks from the last six entries (indices 18 to 23) of kFileWords,
// and its other picks from the first 18; PlanTree uses all 24 folder words in turn.
constexpr std::array<std::string_view, 24> kFolderWords = {
    "data",    "textures", "sounds", "maps",     "scripts",      "bin",    "locale",   "models",
    "shaders", "ui",       "fx",     "common",   "Common Files", "levels", "music",    "fonts",
    "video",   "plugins",  "Модели", "Текстуры", "Звуки",        "Карты",  "Сценарии", "Данные"};

constexpr std::array<std::string_view, 24> kFileWords = {
    "texture", "model", "sound",  "level",    "script",  "config",     "shader", "anim",
    "data",    "font",  "locale", "patch",    "Texture", "Sound Bank", "mesh",   "icon",
    "string",  "voice", "модель", "текстура", "звук",    "уровень",    "карта",  "данные"};

constexpr std::array<std::string_view, 12> kExtensions = {
    ".dds", ".mdl", ".wav", ".lvl", ".lua", ".cfg", ".bin", ".dat", ".txt", ".ini", ".pak", ".ogg"};

constexpr std::time_t kBaseTime = 1646092800;  // 2022-03-01 00:00:00 UTC
// Planned stamps fall within 365 days of kBaseTime, so added files, at 400 days, are newer than
// every unpatched file.
constexpr std::time_t kAddedTime = kBaseTime + std::time_t{400} * 86400;

// Built once on first call from a fixed seed, so every run writes the same bytes. It is 64 KiB,
// the most RandomSize can return, so WriteFile never reads past its end.
const char* ContentBytes() {
    static const std::vector<char> bytes = [] {
        std::vector<char> b(65536);
        std::mt19937 gen(12345);
        for (char& c : b) c = static_cast<char>(gen() & 0x7f);
        return b;
    }();
    return bytes.data();
}

std::uint32_t RandomSize(std::mt19937& gen) {
    // Log-uniform from 256 bytes to 64 KiB.
    std::uniform_real_distribution<double> exponent(8.0, 16.0);
    // exp2 of [8, 16) lies in [256, 65536), and truncation keeps the result at most 65535.
    return static_cast<std::uint32_t>(std::exp2(exponent(gen)));
}

// A folder's files get distinct indices, so their names are unique even when the word and
// extension repeat; index 7 gives "_0007".
std::string FileName(std::mt19937& gen, std::size_t index) {
    const bool cyrillic = gen() % 6 == 0;
    const std::size_t word = cyrillic ? 18 + gen() % 6 : gen() % 18;
    char number[32];
    std::snprintf(number, sizeof number, "_%04zu", index);
    std::string name(kFileWords[word]);
    name += number;
    name += kExtensions[gen() % kExtensions.size()];
    return name;
}

bool WriteFile(int dirFd, const std::string& name, std::uint32_t size, std::time_t mtime,
               const std::string& where) {
    const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "cannot create %s/%s: %s\n", where.c_str(), name.c_str(),
                     std::strerror(errno));
        return false;
    }
    bool ok = true;
    // A short write counts as a failure, since a single write is attempted.
    if (size > 0 && ::write(fd, ContentBytes(), size) != static_cast<ssize_t>(size)) ok = false;
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // The stamp is set after the write, because the write itself would move the last-write time.
    if (::futimens(fd, times) != 0) ok = false;
    ::close(fd);
    if (!ok) std::fprintf(stderr, "cannot write %s/%s\n", where.c_str(), name.c_str());
    return ok;
}

std::string PathOf(const std::string& root, const TTreePlan& plan, const TPlannedFile& file) {
    const std::string& folder = plan.folders[file.folder];
    // Root files sit in folder "", which would otherwise give a double slash.
    return folder.empty() ? root + "/" + file.name : root + "/" + folder + "/" + file.name;
}

bool SetStamp(const std::string& path, std::time_t mtime) {
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // AT_SYMLINK_NOFOLLOW stamps the path itself, even when it is a symlink.
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) return true;
    std::fprintf(stderr, "cannot stamp %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

}  // namespace

TTreePlan PlanTree(std::size_t fileCount, std::uint32_t seed) {
    TTreePlan plan;
    plan.fileCount = fileCount;
    plan.seed = seed;
    std::mt19937 gen(seed);

    // About 35 files a folder: that many folders below the root, in up to five levels whose
    // sizes grow by a common factor from about ten top-level folders.
    const std::size_t folderCount = fileCount / 35;
    std::vector<std::size_t> levels;
    if (folderCount > 0) {
        const double top = static_cast<double>(std::min<std::size_t>(folderCount, 8 + gen() % 7));
        double lo = 1.0, hi = 64.0;
        // Bisection for the factor f with top·(1+f+f²+f³+f⁴) = folderCount. For 35000 files,
        // folderCount is 1000, and with top 10, f ≈ 2.84. The levels then come out near 10, 28,
        // 81, 229, and the rest, 652.
        for (int i = 0; i < 60; ++i) {
            const double f = (lo + hi) / 2;
            const double total = top * (1 + f + f * f + f * f * f + f * f * f * f);
            (total > static_cast<double>(folderCount) ? hi : lo) = f;
        }
        std::size_t sum = 0;
        double size = top;
        // If even f = 1 overshoots, lo stays 1 and each level holds `top` folders until the sum is
        // reached. The min caps the last one.
        for (int level = 0; level < 5 && sum < folderCount; ++level, size *= lo) {
            const std::size_t n =
                level == 4
                    ? folderCount - sum
                    : std::min(folderCount - sum, static_cast<std::size_t>(std::llround(size)));
            // With no files, or fewer than 35, levels stays empty and only the root folder exists.
            levels.push_back(std::max<std::size_t>(n, 1));
            sum += levels.back();
        }
    }

    plan.folders.emplace_back();
    std::vector<std::uint32_t> previous = {0};
    std::vector<std::size_t> childCount(1, 0);
    for (const std::size_t n : levels) {
        std::vector<std::uint32_t> current;
        for (std::size_t i = 0; i < n; ++i) {
            // Parents come only from the previous level, so a folder made at level k sits k+1
            // deep.
            const std::uint32_t parent = previous[gen() % previous.size()];
            const std::size_t child = childCount[parent]++;
            // Rotating by parent+child gives a parent's first 24 children distinct words. Children
            // 24 to 47 reuse them with "_1", and so on, so siblings never clash.
            std::string name(kFolderWords[(parent + child) % kFolderWords.size()]);
            if (child >= kFolderWords.size()) {
                name += '_';
                name += std::to_string(child / kFolderWords.size());
            }
            const std::string& parentPath = plan.folders[parent];
            current.push_back(static_cast<std::uint32_t>(plan.folders.size()));
            plan.folders.push_back(parentPath.empty() ? name : parentPath + "/" + name);
            childCount.push_back(0);
        }
        previous = std::move(current);
    }

    // 20 to 50 files a folder, nudged until they add up to the count asked for.
    const std::size_t folders = plan.folders.size();
    std::vector<std::size_t> perFolder(folders);
    for (std::size_t& c : perFolder) c = 20 + gen() % 31;
    std::size_t total = std::accumulate(perFolder.begin(), perFolder.end(), std::size_t{0});
    const std::size_t low = folders == 1 ? 0 : 20;
    // Each step moves one random folder by one file within 20..50. When the root is the only
    // folder, the bounds are lifted so any count is met. The guard ends the loop if the bounds
    // make the count unreachable.
    for (std::size_t guard = 0; total != fileCount && guard < 100 * fileCount + 1000; ++guard) {
        std::size_t& c = perFolder[gen() % folders];
        if (total < fileCount && (c < 50 || folders == 1)) {
            ++c;
            ++total;
        } else if (total > fileCount && c > low) {
            --c;
            --total;
        }
    }

    plan.files.reserve(fileCount);
    for (std::uint32_t f = 0; f < folders; ++f) {
        for (std::size_t i = 0; i < perFolder[f]; ++i) {
            TPlannedFile file;
            file.folder = f;
            file.name = FileName(gen, i);
            // Each file gets a stamp within one year after kBaseTime, at whole seconds.
            file.mtime = kBaseTime + static_cast<std::time_t>(gen() % (365L * 86400));
            // About one file in 20 gets content; the rest are empty.
            file.size = gen() % 20 == 0 ? RandomSize(gen) : 0;
            file.restamped = false;
            plan.files.push_back(std::move(file));
        }
    }

    // The patch: exactly 1% re-stamped and 0.5% added.
    std::vector<std::uint32_t> order(plan.files.size());
    std::iota(order.begin(), order.end(), 0u);
    const std::size_t restamp = plan.files.size() / 100;
    for (std::size_t i = 0; i < restamp; ++i) {
        // Partial Fisher–Yates: the first `restamp` slots hold distinct random files. For 35000
        // files, that is exactly 350 re-stamped.
        std::swap(order[i], order[i + gen() % (order.size() - i)]);
        plan.files[order[i]].restamped = true;
    }
    for (std::size_t i = 0; i < fileCount / 200; ++i) {
        TPlannedFile file;
        file.folder = static_cast<std::uint32_t>(gen() % folders);
        const std::string number = std::to_string(i);
        // Padded to five digits, so i = 42 gives "patch_added_00042.pak". For 35000 files, 175 are
        // added, each with at least 256 bytes.
        file.name = "patch_added_" + std::string(number.size() < 5 ? 5 - number.size() : 0, '0') +
                    number + ".pak";
        file.mtime = kAddedTime;
        file.size = RandomSize(gen);
        file.restamped = false;
        plan.added.push_back(std::move(file));
    }
    return plan;
}

bool GenerateTree(const TTreePlan& plan, const std::string& root) {
    for (const std::string& folder : plan.folders) {
        const std::string path = folder.empty() ? root : root + "/" + folder;
        // mkdir fails on an existing path, which is why the root must not exist. Parents come
        // before children in plan.folders, so each parent is already made.
        if (::mkdir(path.c_str(), 0755) != 0) {
            std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
    }
    int dirFd = -1;
    std::uint32_t openFolder = 0;
    std::string where;
    for (const TPlannedFile& file : plan.files) {
        // Files are stored folder by folder, so each folder is opened once and its files are
        // created relative to it.
        if (dirFd < 0 || file.folder != openFolder) {
            if (dirFd >= 0) ::close(dirFd);
            const std::string& folder = plan.folders[file.folder];
            where = folder.empty() ? root : root + "/" + folder;
            dirFd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            openFolder = file.folder;
            if (dirFd < 0) {
                std::fprintf(stderr, "cannot open %s: %s\n", where.c_str(), std::strerror(errno));
                return false;
            }
        }
        if (!WriteFile(dirFd, file.name, file.size, file.mtime, where)) {
            ::close(dirFd);
            return false;
        }
    }
    if (dirFd >= 0) ::close(dirFd);
    return true;
}

bool ApplyPatch(const TTreePlan& plan, const std::string& root) {
    for (const TPlannedFile& file : plan.files)
        if (file.restamped && !SetStamp(PathOf(root, plan, file), file.mtime + kRestampSeconds))
            return false;
    for (const TPlannedFile& file : plan.added) {
        const std::string& folder = plan.folders[file.folder];
        const std::string where = folder.empty() ? root : root + "/" + folder;
        const int dirFd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) return false;
        const bool ok = WriteFile(dirFd, file.name, file.size, file.mtime, where);
        ::close(dirFd);
        if (!ok) return false;
    }
    return true;
}

bool RevertPatch(const TTreePlan& plan, const std::string& root) {
    for (const TPlannedFile& file : plan.files)
        if (file.restamped && !SetStamp(PathOf(root, plan, file), file.mtime)) return false;
    for (const TPlannedFile& file : plan.added) {
        const std::string path = PathOf(root, plan, file);
        // ENOENT is ignored, so reverting a tree that was never patched, or only partly patched,
        // succeeds.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
    }
    return true;
}

}  // namespace kestrune::bench
