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
#include "ContentTree.h"
#include "Export.h"
#include "Measure.h"
#include "ProcessLimits.h"

namespace fs = std::filesystem;

namespace kestrune::bench {

namespace {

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

// Cold rounds are slow: at most this many.
constexpr int kColdRuns = 3;

void DropCachesQuietly() {
    std::string ignored;
    DropCaches(ignored);
}

// The snapshot with digests of `root` cold, the page cache emptied before each run of each
// command, beside sha256sum on every core and a plain read of every file on every core (what the
// disk gives); then of one large file, the whole tree in one, beside dd reading it.
void BenchDigestCold(const std::string& work, const std::string& root, const std::string& before,
                     int runs) {
    const std::string cores = std::to_string(UsableCores());
    const std::vector<std::string> sha256sum = Sha256sumOnEveryCore(root);
    const std::vector<std::string> read = {
        "sh", "-c", "find \"$0\" -type f -print0 | xargs -0 -n1 -P" + cores + " cat", root};
    std::vector<double> ours, sums, reads;
    for (int r = 0; r < std::min(runs, kColdRuns); ++r) {
        DropCachesQuietly();
        ours.push_back(RunOurs({"Kestrune", "snapshot", "--digest", "-q", root, "-o", before}));
        DropCachesQuietly();
        sums.push_back(RunProcess(sha256sum));
        DropCachesQuietly();
        reads.push_back(RunProcess(read));
    }
    PrintFigure("snapshot_digest_cold", Median(ours));
    PrintFigure(("sha256sum_p" + cores + "_cold").c_str(), Median(sums));
    PrintFigure(("read_p" + cores + "_cold").c_str(), Median(reads));
    PrintRatio("snapshot_digest_cold_vs_sha256sum", MedianRatio(ours, sums));
    PrintRatio("snapshot_digest_cold_vs_read", MedianRatio(ours, reads));

    // One old file, so that the snapshot has no time slot of a recent write to wait out.
    const std::string folder = work + "/content-large", large = folder + "/all.bin";
    const std::string snapshot = work + "/content-large.mtree";
    std::error_code ec;
    fs::create_directories(folder, ec);
    RunProcess({"sh", "-c", "find \"$0\" -type f -print0 | sort -z | xargs -0 cat", root}, {},
               large);
    RunProcess({"touch", "-d", "@1700000000", large});
    const std::vector<std::string> dd = {"dd", "if=" + large, "of=/dev/null", "bs=1M",
                                         "status=none"};
    std::vector<double> warm, cold, ddCold;
    for (int r = -1; r < std::min(runs, kColdRuns); ++r) {
        const double w =
            RunOurs({"Kestrune", "snapshot", "--digest", "-q", folder, "-o", snapshot});
        DropCachesQuietly();
        const double c =
            RunOurs({"Kestrune", "snapshot", "--digest", "-q", folder, "-o", snapshot});
        DropCachesQuietly();
        const double d = RunProcess(dd);
        if (r < 0) continue;
        warm.push_back(w);
        cold.push_back(c);
        ddCold.push_back(d);
    }
    PrintFigure("digest_large", Median(warm));
    PrintFigure("digest_large_cold", Median(cold));
    PrintFigure("dd_large_cold", Median(ddCold));
    PrintRatio("digest_large_cold_vs_dd", MedianRatio(cold, ddCold));
    PrintRatio("digest_large_cold_vs_warm", MedianRatio(cold, warm));
    fs::remove_all(folder, ec);
    fs::remove(snapshot, ec);
}

std::vector<std::string> ReadList(const std::string& path) {
    std::vector<std::string> names;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
}

// The snapshot with digests of the untouched tree, beside sha256sum on every core; then what a
// patch changed, by content, beside rsync's own comparison with the untouched copy, and what each
// rule lists of it. Leaves the tree patched.
void BenchDigests(const std::string& work, const std::string& root, const std::string& copy,
                  const std::string& before, const std::string& list,
                  const std::vector<TContentFile>& files, int runs) {
    const std::string cores = std::to_string(UsableCores());
    const std::vector<std::string> sha256sum = Sha256sumOnEveryCore(root);
    std::vector<double> snapshotOurs, snapshotSum;
    for (int r = -1; r < runs; ++r) {  // round -1 warms the cache
        const double ours = RunOurs({"Kestrune", "snapshot", "--digest", "-q", root, "-o", before});
        const double peer = RunProcess(sha256sum);
        if (r < 0) continue;
        snapshotOurs.push_back(ours);
        snapshotSum.push_back(peer);
    }
    PrintFigure("snapshot_digest", Median(snapshotOurs));
    PrintFigure(("sha256sum_p" + cores).c_str(), Median(snapshotSum));
    PrintRatio("snapshot_digest_vs_sha256sum", MedianRatio(snapshotOurs, snapshotSum));
    std::string why;
    const bool coldPossible = DropCaches(why);
    if (coldPossible) {
        BenchDigestCold(work, root, before, runs);
    } else {
        std::printf("cold content rounds skipped: %s\n", why.c_str());
    }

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
    if (coldPossible) {
        std::vector<double> coldOurs, coldRsync;
        for (int r = 0; r < std::min(runs, kColdRuns); ++r) {
            DropCachesQuietly();
            coldOurs.push_back(RunOurs(
                {"Kestrune", "changes", "--by", "content", "-q", before, root, "-o", list}));
            DropCachesQuietly();
            coldRsync.push_back(RunProcess(rsync));
        }
        PrintFigure("changes_content_cold", Median(coldOurs));
        PrintFigure("rsync_rlcn_cold", Median(coldRsync));
        PrintRatio("changes_content_cold_vs_rsync", MedianRatio(coldOurs, coldRsync));
    }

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
}

// The export of the whole tree, the large files' case of the export, beside cp and cp followed by
// sync, each into a fresh empty destination with nothing left dirty before it; warm, then cold
// with the page cache emptied before each run of each tool (where this process may), there
// beside cp followed by sync alone.
void BenchContentExport(const std::string& work, const std::string& root, const std::string& list,
                        const std::vector<TContentFile>& files, int runs) {
    std::error_code ec;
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
    for (const bool cold : {false, true}) {
        const auto fresh = [&] {
            fs::remove_all(dest, ec);
            fs::create_directories(dest, ec);
            if (std::string ignored; !cold || !DropCaches(ignored)) ::sync();
        };
        if (std::string why; cold && !DropCaches(why)) {
            std::printf("cold export of the content tree skipped: %s\n", why.c_str());
            break;
        }
        const std::string label = cold ? "export_content_cold" : "export_content";
        std::vector<double> exportOurs, exportCp, exportCpSync;
        for (int r = -1; r < runs; ++r) {
            fresh();
            const auto start = TClock::now();
            const TExportOutcome outcome = ExportPatch(root, dest, names);
            const double ours = MillisecondsSince(start);
            if (outcome.copied != names.size()) std::printf("note: the export left files out\n");
            double peer = 0;
            if (!cold) {
                fresh();
                peer = RunProcess(cp, root);
            }
            fresh();
            const double peerSync = RunProcess(cp, root) + RunProcess({"sync"});
            if (r < 0) continue;
            exportOurs.push_back(ours);
            exportCp.push_back(peer);
            exportCpSync.push_back(peerSync);
        }
        PrintFigure((label + "_ours").c_str(), Median(exportOurs));
        if (!cold) PrintFigure((label + "_cp").c_str(), Median(exportCp));
        PrintFigure((label + "_cp_sync").c_str(), Median(exportCpSync));
        if (!cold) PrintRatio((label + "_vs_cp").c_str(), MedianRatio(exportOurs, exportCp));
        PrintRatio((label + "_vs_cp_sync").c_str(), MedianRatio(exportOurs, exportCpSync));
    }
    fs::remove_all(dest, ec);
}

}  // namespace

void BenchContent(const std::string& work, double gib, int runs, bool exportOnly) {
    const std::string root = work + "/content", copy = work + "/content-copy";
    const std::string before = work + "/content.mtree";
    const std::string list = work + "/content.list";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(copy, ec);
    std::uint64_t bytes = 0;
    const std::vector<TContentFile> files = MakeContentTree(root, gib, bytes);
    if (files.empty()) return;
    RunProcess({"cp", "-a", root, copy});
    std::printf("content_files %zu bytes %llu\n", files.size(),
                static_cast<unsigned long long>(bytes));
    std::fflush(stdout);
    if (!exportOnly) BenchDigests(work, root, copy, before, list, files, runs);
    BenchContentExport(work, root, list, files, runs);

    fs::remove_all(root, ec);
    fs::remove_all(copy, ec);
    for (const std::string& file : {before, list}) fs::remove(file, ec);
}

}  // namespace kestrune::bench
