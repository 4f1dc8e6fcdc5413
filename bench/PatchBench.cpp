#include "PatchBench.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "Measure.h"
#include "ScanFolder.h"
#include "Snapshot.h"
#include "SnapshotFile.h"

namespace kestrune::bench {
namespace {

namespace fs = std::filesystem;

// The whole command as its own process, started and ended as tar is beside it: the program's
// start and exit belong to what a user waits for. Its exit status is 0, or 1 when it failed.
double RunOurs(std::vector<std::string> args, int& status) {
    args[0] = KESTRUNE_PROGRAM;
    const double ms = RunProcess(args);
    status = ms < 0 ? 1 : 0;
    return ms < 0 ? -ms : ms;
}

std::uintmax_t SizeOf(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace

void BenchPatch(const TTreePlan& plan, const std::string& tree, const std::string& work,
                const std::vector<std::string>& changed, int runs) {
    const std::string beforeFile = work + "/patch-before.mtree";
    const std::string listFile = work + "/patch.list";
    const std::string out = work + "/patch-out";
    const std::string target = work + "/patch-target";
    const std::string backup = work + "/patch-backup";
    std::error_code ec;

    // The before file, taken of the unpatched tree by time (the generated files are mostly empty:
    // digests would tell little), and the list of what the patch changed.
    RevertPatch(plan, tree);
    {
        TSnapshot before = TSnapshot::WithDetails();
        ScanFolder(tree, "*.*", before, [](TTickReason) { return true; });
        const int fd = ::open(beforeFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        WriteSnapshotFile(fd, before, [](TTickReason) { return true; });
        ::close(fd);
    }
    // The tree the patch is applied to: a copy of the unpatched one, put back after each run.
    fs::remove_all(target, ec);
    RunProcess({"cp", "-a", tree, target});
    ApplyPatch(plan, tree);
    {
        std::ofstream list(listFile);
        for (const std::string& name : changed) list << name << '\n';
    }
    fs::remove_all(out, ec);
    fs::create_directories(out, ec);

    const std::string ourGz = out + "/patch.tar.gz", ourTar = out + "/patch.tar";
    const std::string tarGz = out + "/tar.tar.gz", tarTar = out + "/tar.tar";
    const auto fresh = [&] {
        fs::remove_all(backup, ec);
        RevertPatch(plan, target);
        ::sync();
    };
    std::vector<double> packGz, packTar, tarGzMs, tarMs, tarThenSync, apply, tarSync;
    int packStatus = 0, applyStatus = 0;
    for (int r = -1; r < runs; ++r) {  // round -1 warms up
        for (const std::string& file : {ourGz, ourTar, tarGz, tarTar}) fs::remove(file, ec);
        ::sync();
        const double gz =
            RunOurs({"Kestrune", "pack", beforeFile, tree, "--list", listFile, "-o", ourGz, "-q"},
                    packStatus);
        ::sync();
        const double gzPeer = RunProcess({"tar", "-czf", tarGz, "-T", listFile}, tree);
        ::sync();
        const double plain =
            RunOurs({"Kestrune", "pack", beforeFile, tree, "--list", listFile, "-o", ourTar, "-q"},
                    packStatus);
        ::sync();
        const double plainPeer = RunProcess({"tar", "-cf", tarTar, "-T", listFile}, tree);
        // The pack's archive is on disk when it ends; tar's, once a sync has run after it.
        const double plainPeerSynced = plainPeer + RunProcess({"sync"});

        fresh();
        const double ours =
            RunOurs({"Kestrune", "apply", ourTar, target, "--backup", backup, "-q"}, applyStatus);
        fresh();
        const double peer = RunProcess({"tar", "-xf", tarTar, "-C", target}) + RunProcess({"sync"});
        fresh();
        if (r < 0) continue;
        packGz.push_back(gz);
        tarGzMs.push_back(gzPeer);
        packTar.push_back(plain);
        tarMs.push_back(plainPeer);
        tarThenSync.push_back(plainPeerSynced);
        apply.push_back(ours);
        tarSync.push_back(peer);
    }
    std::printf("patch_files %zu pack_status %d apply_status %d\n", changed.size(), packStatus,
                applyStatus);
    std::printf("patch_bytes tar.gz %ju tar %ju, tar's own tar.gz %ju tar %ju\n", SizeOf(ourGz),
                SizeOf(ourTar), SizeOf(tarGz), SizeOf(tarTar));
    PrintFigure("pack_tar_gz", Median(packGz));
    PrintFigure("pack_tar_gz_tar", Median(tarGzMs));
    PrintFigure("pack_tar", Median(packTar));
    PrintFigure("pack_tar_tar", Median(tarMs));
    PrintFigure("pack_tar_tar_sync", Median(tarThenSync));
    PrintFigure("apply", Median(apply));
    PrintFigure("apply_tar_sync", Median(tarSync));
    PrintRatio("pack_vs_tar_gz", MedianRatio(packGz, tarGzMs));
    PrintRatio("pack_vs_tar", MedianRatio(packTar, tarMs));
    PrintRatio("pack_vs_tar_sync", MedianRatio(packTar, tarThenSync));
    PrintRatio("apply_vs_tar_sync", MedianRatio(apply, tarSync));
    fs::remove_all(target, ec);
    fs::remove_all(backup, ec);
    fs::remove_all(out, ec);
}

}  // namespace kestrune::bench
