#include "ContentBench.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "CommandLine.h"
#include "Export.h"
#include "Measure.h"

namespace fs = std::filesystem;

namespace kestrune::bench {

namespace {

constexpr std::uint64_t kSmallest = 4 << 10;  // 4 KiB
constexpr double kSizeSpread = 14;            // 2^14 * 4 KiB = 64 MiB
constexpr std::time_t kOldTime = 1700000000;  // the files' time before the patch
constexpr std::time_t kNewTime = kOldTime + 86400;

struct TContentFile {
    std::string name;
    std::uint64_t size;
};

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

// The patch: every 10th file re-stamped with the same bytes (a new package build), every 50th
// rewritten with its size and old time (tar -x, cp -p), every 100th one byte longer with its old
// time. What changed is what the rewrites and the longer files are; returned by name.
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

double RunOurs(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = TClock::now();
    const int status = cli::RunCommandLine(static_cast<int>(args.size()), argv.data());
    const double ms = MillisecondsSince(start);
    if (status != 0)
        std::fprintf(stderr, "note: %s exited with status %d\n", args[1].c_str(), status);
    return ms;
}

std::vector<std::string> ReadList(const std::string& path) {
    std::vector<std::string> names;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
}

}  // namespace

void BenchContent(const std::string& work, double gib, int runs) {
    const std::string root = work + "/content", copy = work + "/content-copy";
    const std::string before = work + "/content.mtree";
    const std::string list = work + "/content.list";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(copy, ec);
    const std::vector<TContentFile> files = PlanContent(gib);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string path = root + "/" + files[i].name;
        fs::create_directories(fs::path(path).parent_path(), ec);
        if (!WriteContentFile(path, files[i].size, static_cast<std::uint32_t>(i)) ||
            !SetTime(path, kOldTime)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return;
        }
        bytes += files[i].size;
    }
    RunProcess({"cp", "-a", root, copy});
    std::printf("content_files %zu bytes %llu\n", files.size(),
                static_cast<unsigned long long>(bytes));
    std::fflush(stdout);

    // The snapshot with digests of the untouched tree, beside sha256sum on both cores.
    const std::vector<std::string> sha256sum = {
        "sh", "-c", "find \"$0\" -type f -print0 | xargs -0 -P2 sha256sum", root};
    std::vector<double> snapshotOurs, snapshotSum;
    for (int r = -1; r < runs; ++r) {  // round -1 warms the cache
        const double ours = RunOurs({"Kestrune", "snapshot", "--digest", "-q", root, "-o", before});
        const double peer = RunProcess(sha256sum);
        if (r < 0) continue;
        snapshotOurs.push_back(ours);
        snapshotSum.push_back(peer);
    }
    PrintFigure("snapshot_digest", Median(snapshotOurs));
    PrintFigure("sha256sum_p2", Median(snapshotSum));
    PrintRatio("snapshot_digest_vs_sha256sum", MedianRatio(snapshotOurs, snapshotSum));

    // What a patch changed, by content, beside rsync's own comparison with the untouched copy.
    const std::set<std::string> truth = ApplyContentPatch(root, files);
    const std::vector<std::string> rsync = {"rsync", "-rlcn", "--out-format=%n", root + "/",
                                            copy + "/"};
    std::vector<double> changesOurs, changesRsync;
    for (int r = -1; r < runs; ++r) {
        const double ours =
            RunOurs({"Kestrune", "changes", "--by", "content", "-q", before, root, "-o", list});
        const double peer = RunProcess(rsync);
        if (r < 0) continue;
        changesOurs.push_back(ours);
        changesRsync.push_back(peer);
    }
    PrintFigure("changes_content", Median(changesOurs));
    PrintFigure("rsync_rlcn", Median(changesRsync));
    PrintRatio("changes_content_vs_rsync", MedianRatio(changesOurs, changesRsync));

    // Each rule's misses and extra files on this patch.
    for (const char* rule : {"content", "time", "stamp"}) {
        RunOurs({"Kestrune", "changes", "--by", rule, "-q", before, root, "-o", list});
        const std::vector<std::string> listed = ReadList(list);
        std::size_t found = 0, extra = 0;
        for (const std::string& name : listed) (truth.count(name) ? found : extra) += 1;
        std::printf("rule %s changed %zu listed %zu missed %zu extra %zu\n", rule, truth.size(),
                    listed.size(), truth.size() - found, extra);
    }
    std::fflush(stdout);

    // The export of the whole tree, the large files' case of the export, beside cp and cp followed
    // by sync, each into a fresh empty destination with nothing left dirty before it.
    const std::string dest = work + "/content-out";
    std::vector<std::string> names;
    {
        std::ofstream out(list);
        for (const TContentFile& file : files) {
            names.push_back(file.name);
            out << file.name << '\n';
        }
    }
    const std::vector<std::string> cp = {
        "xargs", "-d", "\n", "-a", list, "cp", "--parents", "--preserve=timestamps", "-t", dest};
    const auto fresh = [&] {
        fs::remove_all(dest, ec);
        fs::create_directories(dest, ec);
        ::sync();
    };
    std::vector<double> exportOurs, exportCp, exportCpSync;
    for (int r = -1; r < runs; ++r) {
        fresh();
        const auto start = TClock::now();
        const TExportOutcome outcome = ExportPatch(root, dest, names);
        const double ours = MillisecondsSince(start);
        if (outcome.copied != names.size()) std::printf("note: the export left files out\n");
        fresh();
        const double peer = RunProcess(cp, root);
        fresh();
        const double peerSync = RunProcess(cp, root) + RunProcess({"sync"});
        if (r < 0) continue;
        exportOurs.push_back(ours);
        exportCp.push_back(peer);
        exportCpSync.push_back(peerSync);
    }
    PrintFigure("export_content_ours", Median(exportOurs));
    PrintFigure("export_content_cp", Median(exportCp));
    PrintFigure("export_content_cp_sync", Median(exportCpSync));
    PrintRatio("export_content_vs_cp", MedianRatio(exportOurs, exportCp));
    PrintRatio("export_content_vs_cp_sync", MedianRatio(exportOurs, exportCpSync));

    fs::remove_all(dest, ec);
    fs::remove_all(root, ec);
    fs::remove_all(copy, ec);
    for (const std::string& file : {before, list}) fs::remove(file, ec);
}

}  // namespace kestrune::bench
