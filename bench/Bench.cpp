// Times the engine's walk, comparison and export on a generated tree, side by side with find, bfs,
// cp (with and without a sync) and rsync on the same tree in the same run, and measures the memory
// of two snapshots and the longest stretches between two progress ticks, of the second scan, of a
// folder-heavy walk and of an export of large files. Warm cache, and the walk also cold; each
// figure is a median over rounds in which ours and the peers run in turn.
//
// Usage: kestrune_bench [--files N] [--runs K] [--dir DIR] [--keep] [--content-gib G]
//                       [--content-only]
//   --files N        files in the tree (default 100000)
//   --runs K         timed rounds per figure (default 5)
//   --dir DIR        work folder; a tree generated there before with the same N is reused
//   --keep           leave the work folder in place (otherwise it is removed at the end)
//   --content-gib G  GiB of real bytes for the content rule's figures (default 1, and 4 for a
//                    tree of 1,000,000 files or more; 0 skips them); the tree and an untouched
//                    copy of it take twice that on disk
//   --content-only   only those figures
//   --walk-only      only the walk's figures, warm and cold, its memory and its stretches
//   --export-only    only the export's figures: small files warm and cold, the large files'
//                    stretch, and the content tree's export warm and cold
//   --patch-only     only the patch in one file: pack and apply against tar

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>

#include "CommandLine.h"
#include "Compare.h"
#include "ContentBench.h"
#include "Export.h"
#include "Measure.h"
#include "PatchBench.h"
#include "ProcessLimits.h"
#include "ScanFolder.h"
#include "Snapshot.h"
#include "SnapshotFile.h"
#include "Tree.h"

namespace fs = std::filesystem;
using namespace kestrune;
using namespace kestrune::bench;

namespace {

constexpr std::uint32_t kSeed = 20240601;
// Folders of the folder-heavy tree, whatever the file count.
constexpr std::size_t kFolderTreeFolders = 100000;

struct TOptions {
    std::size_t files = 100000;
    int runs = 5;
    std::string dir;
    bool keep = false;
    double contentGib = -1;  // the content rule's tree; by default in proportion to `files`
    bool contentOnly = false;
    bool walkOnly = false;    // the walk's figures, its memory and its stretches only
    bool exportOnly = false;  // the export's figures only
    bool patchOnly = false;   // the patch in one file only (skips what exportOnly skips)
};

bool ParseOptions(int argc, char** argv, TOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--files" && hasValue) {
            options.files = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--runs" && hasValue) {
            options.runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--dir" && hasValue) {
            options.dir = argv[++i];
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--content-only") {
            options.contentOnly = true;
        } else if (arg == "--walk-only") {
            options.walkOnly = true;
        } else if (arg == "--export-only") {
            options.exportOnly = true;
        } else if (arg == "--patch-only") {
            options.exportOnly = options.patchOnly = true;
        } else if (arg == "--content-gib" && hasValue) {
            options.contentGib = std::strtod(argv[++i], nullptr);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--files N] [--runs K] [--dir DIR] [--keep] [--content-gib G] "
                         "[--content-only] [--walk-only] [--export-only] [--patch-only]\n",
                         argv[0]);
            return false;
        }
    }
    return options.files > 0;
}

const TProgressTick kNoTick = [](TTickReason) { return true; };

double TimeScan(const std::string& root, TSnapshot& target) {
    const auto start = TClock::now();
    ScanFolder(root, "*.*", target, kNoTick);
    return MillisecondsSince(start);
}

std::size_t NameBytes(const TSnapshot& snapshot) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < snapshot.Count(); ++i) bytes += snapshot.Name(i).size();
    return bytes;
}

void FreshFolder(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path, ec);
}

// The longest time between two successive calls of Note, the first measured from the start.
class TStretch {
  public:
    void Note() {
        const auto now = TClock::now();
        longest_ =
            std::max(longest_, std::chrono::duration<double, std::milli>(now - last_).count());
        last_ = now;
    }
    double Longest() const { return longest_; }
    // A progress tick that notes every call and lets the work go on.
    TProgressTick Tick() {
        return [this](TTickReason) {
            Note();
            return true;
        };
    }

  private:
    TClock::time_point last_ = TClock::now();
    double longest_ = 0;
};

// The longest time between two successive progress ticks (and from the start to the first, and
// from the last to the end) during the second scan as the window runs it: the walk, then the
// comparison against a before snapshot whose index is not built yet.
double LongestStretch(const std::string& root, const TSnapshot& pristineBefore) {
    // A copy, so that the comparison finds the index not built yet.
    TSnapshot before = pristineBefore;  // NOLINT(performance-unnecessary-copy-initialization)
    TSnapshot after;
    std::vector<std::string> result;
    TStretch stretch;
    const TProgressTick tick = stretch.Tick();
    ScanFolder(root, "*.*", after, tick);
    Compare(before, after, result, tick);
    stretch.Note();
    return stretch.Longest();
}

// Saved snapshots and the command line's `changes`, each round beside a walk of the same tree:
// writing a snapshot file from what the walk read of each entry, loading it back,
// and the whole `changes` command in this process (load, walk, comparison, writing the list).
void BenchSnapshotFiles(const TTreePlan& plan, const std::string& tree, const std::string& work,
                        int runs) {
    const std::string beforeFile = work + "/before.mtree";
    const std::string afterFile = work + "/after.mtree";
    const std::string listFile = work + "/changes.list";
    const auto save = [&](const TSnapshot& snapshot, const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const TSnapshotWriteOutcome outcome = WriteSnapshotFile(fd, snapshot, kNoTick);
        ::close(fd);
        return outcome.written;
    };
    // The before file is taken of the unpatched tree, as a user would.
    RevertPatch(plan, tree);
    {
        TSnapshot before = TSnapshot::WithDetails();
        ScanFolder(tree, "*.*", before, kNoTick);
        save(before, beforeFile);
    }
    ApplyPatch(plan, tree);

    std::vector<double> walk, saving, loading, changes;
    std::size_t scannedBytes = 0, loadedBytes = 0, listed = 0;
    for (int r = 0; r < runs; ++r) {
        // The walk as the `snapshot` command takes it, keeping what it read of each entry.
        TSnapshot scanned = TSnapshot::WithDetails();
        walk.push_back(TimeScan(tree, scanned));
        auto start = TClock::now();
        save(scanned, afterFile);
        saving.push_back(MillisecondsSince(start));

        TSnapshot loaded;
        start = TClock::now();
        LoadSnapshotFile(afterFile, loaded, kNoTick);
        loading.push_back(MillisecondsSince(start));
        scannedBytes = scanned.MemoryBytes();
        loadedBytes = loaded.MemoryBytes();

        std::string program = "Kestrune", command = "changes", q = "-q", o = "-o";
        std::string before = beforeFile, root = tree, list = listFile;
        char* argv[] = {program.data(), command.data(), before.data(), root.data(),
                        o.data(),       list.data(),    q.data(),      nullptr};
        start = TClock::now();
        cli::RunCommandLine(7, argv);
        changes.push_back(MillisecondsSince(start));
        std::ifstream in(listFile);
        listed = 0;
        for (std::string line; std::getline(in, line);) ++listed;
    }
    std::printf("snapshot_file_bytes %llu listed %zu\n",
                static_cast<unsigned long long>(fs::file_size(afterFile)), listed);
    PrintFigure("snapshot_walk", Median(walk));
    PrintFigure("snapshot_save", Median(saving));
    PrintFigure("snapshot_load", Median(loading));
    PrintFigure("changes_command", Median(changes));
    PrintRatio("snapshot_save_vs_walk", MedianRatio(saving, walk));
    PrintRatio("snapshot_load_vs_walk", MedianRatio(loading, walk));
    PrintRatio("changes_vs_walk", MedianRatio(changes, walk));
    PrintRatio(
        "snapshot_memory_loaded_vs_scanned",
        scannedBytes ? static_cast<double>(loadedBytes) / static_cast<double>(scannedBytes) : 0);
    std::error_code ec;
    fs::remove(beforeFile, ec);
    fs::remove(afterFile, ec);
    fs::remove(listFile, ec);
}

// The large files' export: 2 GiB in files of 64 MiB for a tree of 1,000,000 files, in proportion
// for a smaller tree, at least four files.
constexpr std::int64_t kLargeFileBytes = 64 << 20;

std::size_t LargeFileCount(std::size_t treeFiles) {
    return std::clamp<std::size_t>(treeFiles * 32 / 1'000'000, 4, 32);
}

std::string LargeFileName(std::size_t i) {
    return "data/pack" + std::to_string(i) + ".bin";
}

// Writes the large files with data that no file system can leave out as a hole.
bool WriteLargeFiles(const std::string& folder, std::size_t files) {
    std::error_code ec;
    fs::create_directories(folder + "/data", ec);
    std::vector<char> block(1 << 20);
    std::uint32_t x = kSeed;
    for (char& c : block) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    for (std::size_t i = 0; i < files; ++i) {
        std::ofstream out(folder + "/" + LargeFileName(i), std::ios::binary);
        for (std::int64_t done = 0; done < kLargeFileBytes && out;
             done += static_cast<std::int64_t>(block.size())) {
            block[0] = static_cast<char>(i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", LargeFileName(i).c_str());
            return false;
        }
    }
    ::sync();
    return true;
}

// The longest time between two successive export ticks (and from the start to the first, and
// from the last to the end).
double LongestExportStretch(const std::string& from, const std::string& to,
                            const std::vector<std::string>& names) {
    TStretch stretch;
    ExportPatch(from, to, names, [&](const TExportProgress&) {
        stretch.Note();
        return true;
    });
    stretch.Note();
    return stretch.Longest();
}

// A peer of the walk: a name for its figures and the command that runs it.
struct TPeer {
    const char* name;
    std::vector<std::string> command;
};

// The floor program, built beside this one.
std::string FloorProgram(const char* self) {
    return (fs::path(self).parent_path() / "kestrune_bench_floor").string();
}

// Rounds of our walk and each peer in turn, `before` run ahead of each (the cold rounds empty the
// cache there); prints `LABEL_ours`, `LABEL_PEER` and `ratio LABEL_vs_PEER` for each, and returns
// our median.
double BenchWalks(const std::string& tree, const std::vector<TPeer>& peers, int runs,
                  const std::string& label, const std::function<void()>& before) {
    std::vector<double> ours;
    std::vector<std::vector<double>> theirs(peers.size());
    for (int r = 0; r < runs; ++r) {
        if (before) before();
        {
            TSnapshot snapshot;
            ours.push_back(TimeScan(tree, snapshot));
        }
        for (std::size_t p = 0; p < peers.size(); ++p) {
            if (before) before();
            theirs[p].push_back(RunProcess(peers[p].command));
        }
    }
    PrintFigure((label + "_ours").c_str(), Median(ours));
    for (std::size_t p = 0; p < peers.size(); ++p)
        PrintFigure((label + "_" + peers[p].name).c_str(), Median(theirs[p]));
    for (std::size_t p = 0; p < peers.size(); ++p)
        PrintRatio((label + "_vs_" + peers[p].name).c_str(), MedianRatio(ours, theirs[p]));
    return Median(ours);
}

// The longest time between two successive progress ticks of any kind (and from the start to the
// first, and from the last to the end) during a walk of `root`.
double LongestWalkStretch(const std::string& root) {
    TSnapshot snapshot;
    TStretch stretch;
    ScanFolder(root, "*.*", snapshot, stretch.Tick());
    stretch.Note();
    return stretch.Longest();
}

// The export's list: the changed files, and where they are fewer than kExportFiles, files of the
// tree the patch left alone, spread evenly over it, up to that many.
constexpr std::size_t kExportFiles = 10000;

std::vector<std::string> ExportList(const TTreePlan& plan,
                                    const std::vector<std::string>& changed) {
    std::vector<std::string> list = changed;
    const std::size_t wanted = kExportFiles > list.size() ? kExportFiles - list.size() : 0;
    const std::size_t unchanged = plan.files.size() - plan.files.size() / 100;
    if (wanted == 0 || unchanged == 0) return list;
    const std::size_t step = std::max<std::size_t>(1, unchanged / wanted);
    std::size_t seen = 0;
    for (const TPlannedFile& file : plan.files) {
        if (file.restamped || seen++ % step != 0) continue;
        const std::string& folder = plan.folders[file.folder];
        list.push_back(folder.empty() ? file.name : folder + "/" + file.name);
        if (list.size() == kExportFiles) break;
    }
    return list;
}

// Rounds of the export of `names` (written one a line to `listFile`) and its peers in turn, each
// into a fresh empty `dest` with nothing left dirty before it; `cold` empties the page cache
// before each run of each tool too, and leaves out the peers that do not end durable but cp's.
// Ours makes its copies durable: `cp` followed by `sync` and the tar pipeline followed by `sync`
// are the fair peers for that, plain `cp` the one the user would otherwise reach for.
void BenchExport(const std::string& tree, const std::vector<std::string>& names,
                 const std::string& listFile, const std::string& dest, int runs, bool cold) {
    const std::vector<std::string> cpCommand = {
        "xargs", "-d", "\n", "-a", listFile, "cp", "--parents", "--preserve=timestamps",
        "-t",    dest};
    const std::vector<std::string> rsyncCommand = {"rsync", "-t", "--files-from=" + listFile,
                                                   tree + "/", dest + "/"};
    const std::vector<std::string> tarCommand = {
        "sh", "-c", R"(tar -cf - -T "$1" | tar -xf - -C "$2")", "sh", listFile, dest};
    const std::string label = cold ? "export_cold" : "export";
    const auto fresh = [&] {
        FreshFolder(dest);
        if (std::string ignored; !cold || !DropCaches(ignored)) ::sync();
    };
    std::vector<double> ours, cp, cpSync, tarSync, rsync;
    std::size_t copied = 0, failed = 0;
    for (int r = -1; r < runs; ++r) {  // round -1 warms up
        fresh();
        const auto start = TClock::now();
        const TExportOutcome outcome = ExportPatch(tree, dest, names);
        const double ms = MillisecondsSince(start);
        copied = outcome.copied;
        failed = outcome.failures.size();
        fresh();
        const double cpSyncMs = RunProcess(cpCommand, tree) + RunProcess({"sync"});
        fresh();
        const double tarSyncMs = RunProcess(tarCommand, tree) + RunProcess({"sync"});
        double cpMs = 0, rsyncMs = 0;
        if (!cold) {
            fresh();
            cpMs = RunProcess(cpCommand, tree);
            fresh();
            rsyncMs = RunProcess(rsyncCommand);
        }
        if (r < 0) continue;
        ours.push_back(ms);
        cp.push_back(cpMs);
        cpSync.push_back(cpSyncMs);
        tarSync.push_back(tarSyncMs);
        rsync.push_back(rsyncMs);
    }
    std::printf("%s_files %zu copied %zu failed %zu\n", label.c_str(), names.size(), copied,
                failed);
    const auto figure = [&](const char* peer, const std::vector<double>& times) {
        PrintFigure((label + "_" + peer).c_str(), Median(times));
    };
    const auto ratio = [&](const char* peer, const std::vector<double>& times) {
        PrintRatio((label + "_vs_" + peer).c_str(), MedianRatio(ours, times));
    };
    figure("ours", ours);
    if (!cold) figure("cp", cp);
    figure("cp_sync", cpSync);
    figure("tar_sync", tarSync);
    if (!cold) figure("rsync", rsync);
    if (!cold) ratio("cp", cp);
    ratio("cp_sync", cpSync);
    ratio("tar_sync", tarSync);
    if (!cold) ratio("rsync", rsync);
}

// A folder-heavy tree: `count` empty folders spread over 100 top folders, with one file in every
// hundredth. Reused when it is already complete.
bool MakeFolderTree(const std::string& root, std::size_t count) {
    const std::string done = root + ".complete";
    if (fs::exists(done)) return true;
    std::error_code ec;
    fs::remove_all(root, ec);
    std::printf("generating %zu folders below %s\n", count, root.c_str());
    std::fflush(stdout);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string top = root + "/t" + std::to_string(i % 100);
        const std::string folder = top + "/f" + std::to_string(i);
        if (i < 100) fs::create_directories(top, ec);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            std::perror(folder.c_str());
            return false;
        }
        if (i % 100 == 0) std::ofstream(folder + "/file");
    }
    std::ofstream(done) << count << "\n";
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    TOptions options;
    if (!ParseOptions(argc, argv, options)) return 2;
    // As the program does at start: the walk and the export size what they keep open from it.
    RaiseOpenFileLimit();

    std::string work = options.dir;
    if (work.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrune-bench.XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        work = pattern;
    }
    fs::create_directories(work);
    work = fs::absolute(work).lexically_normal().string();
    if (work.size() > 1 && work.back() == '/') work.pop_back();
    const double contentGib = options.contentGib >= 0      ? options.contentGib
                              : options.files >= 1'000'000 ? 4
                                                           : 1;
    if (options.contentOnly) {
        BenchContent(work, contentGib, options.runs);
        if (!options.keep) RunProcess({"rm", "-rf", "--", work});
        return 0;
    }
    const std::string tree = work + "/tree";
    const std::string manifest = work + "/tree.plan";
    const std::string listFile = work + "/changed.list";
    const std::string dest = work + "/out";

    const TTreePlan plan = PlanTree(options.files, kSeed);
    const std::string signature =
        "files " + std::to_string(options.files) + " seed " + std::to_string(kSeed) + "\n";
    std::string existing;
    if (std::ifstream in(manifest); in) std::getline(in, existing, '\0');
    const auto cleanUp = [&] {
        if (options.keep) {
            std::printf("kept %s\n", work.c_str());
        } else {
            RunProcess({"rm", "-rf", "--", work});
        }
    };

    if (fs::exists(tree) && existing == signature) {
        std::printf("reusing %s\n", tree.c_str());
        if (!RevertPatch(plan, tree)) return 1;
    } else if (fs::exists(tree)) {
        std::fprintf(stderr, "%s holds a different tree; remove it or pick another --dir\n",
                     tree.c_str());
        return 1;
    } else {
        std::printf("generating %zu files in %zu folders below %s\n", plan.files.size(),
                    plan.folders.size(), tree.c_str());
        std::fflush(stdout);
        const auto start = TClock::now();
        if (!GenerateTree(plan, tree)) {
            cleanUp();
            return 1;
        }
        std::ofstream(manifest) << signature;
        PrintFigure("generate", MillisecondsSince(start));
    }
    std::size_t nonEmpty = 0;
    for (const TPlannedFile& file : plan.files) nonEmpty += file.size > 0;
    std::printf("files %zu folders %zu non_empty %zu runs %d\n", plan.files.size(),
                plan.folders.size(), nonEmpty, options.runs);

    const std::string printf = "%P %T@\n";
    const std::vector<std::string> findCommand = {"find", tree, "-printf", printf};
    const std::vector<std::string> bfsCommand = {"bfs", tree, "-printf", printf};
    // fd lists names only, unless a filter needs what a stat gives: a last-write time before a
    // date far ahead keeps every entry and makes it stat each one (links not followed).
    const std::vector<std::string> fdCommand = {
        "fdfind", "--unrestricted", "--changed-before", "2999-01-01", "", tree};
    // gdu stats every entry for its sizes; without its window, its progress or a listing.
    const std::vector<std::string> gduCommand = {"gdu", "--non-interactive", "--no-progress",
                                                 "--summarize", tree};
    const std::vector<std::string> floorCommand = {FloorProgram(argv[0]), tree};
    const std::vector<TPeer> peers = {{"find", findCommand},
                                      {"bfs", bfsCommand},
                                      {"fd", fdCommand},
                                      {"gdu", gduCommand},
                                      {"floor", floorCommand}};
    std::printf("cores %u\n", UsableCores());

    // Warm the cache, and take the before snapshot.
    for (const TPeer& peer : peers) RunProcess(peer.command);
    TSnapshot pristineBefore;
    TimeScan(tree, pristineBefore);
    if (pristineBefore.Count() != plan.files.size())
        std::printf("note: the walk recorded %zu entries of %zu files\n", pristineBefore.Count(),
                    plan.files.size());

    // The walk.
    const double walkMs =
        options.exportOnly ? 0 : BenchWalks(tree, peers, options.runs, "walk", nullptr);

    // The walk again, cold: the page cache emptied before each run of each tool.
    std::string why;
    if (!options.exportOnly && !DropCaches(why)) {
        std::printf("cold round skipped: %s\n", why.c_str());
    } else if (!options.exportOnly) {
        BenchWalks(tree, peers, options.runs, "walk_cold", [] {
            std::string ignored;
            DropCaches(ignored);
        });
        // Warm again for what follows.
        TSnapshot snapshot;
        TimeScan(tree, snapshot);
    }

    // Memory of two snapshots of the tree, each with its lookup index built.
    if (!options.exportOnly) {
        const std::size_t base = LiveHeapBytes();
        ResetPeakHeapBytes();
        TSnapshot a, b;
        ScanFolder(tree, "*.*", a, kNoTick);
        ScanFolder(tree, "*.*", b, kNoTick);
        a.IndexOf("");
        b.IndexOf("");
        const std::size_t peak = PeakHeapBytes() - base;
        const std::size_t names = NameBytes(a) + NameBytes(b);
        const std::size_t entries = a.Count() + b.Count();
        const std::size_t held = LiveHeapBytes() - base;
        std::printf("memory_peak_bytes %zu held_bytes %zu name_bytes %zu entries %zu\n", peak, held,
                    names, entries);
        std::printf("peak_bytes_per_entry %zu\n",
                    entries ? (peak - std::min(peak, names)) / entries : 0);
        std::fflush(stdout);
    }

    if (options.walkOnly) {
        PrintFigure("longest_stretch", std::max(LongestStretch(tree, pristineBefore),
                                                LongestStretch(tree, pristineBefore)));
        cleanUp();
        return 0;
    }

    // The comparison, after the patch, against a before snapshot whose index is not built yet.
    if (!ApplyPatch(plan, tree)) {
        cleanUp();
        return 1;
    }
    TSnapshot after;
    TimeScan(tree, after);
    std::vector<double> compareOurs;
    std::vector<std::string> changed;
    for (int r = 0; r < options.runs; ++r) {
        // A copy, so that each round finds the index not built yet.
        TSnapshot before = pristineBefore;  // NOLINT(performance-unnecessary-copy-initialization)
        std::vector<std::string> result;
        const auto start = TClock::now();
        Compare(before, after, result, kNoTick);
        compareOurs.push_back(MillisecondsSince(start));
        changed = std::move(result);
    }
    const std::size_t expected = plan.files.size() / 100 + plan.added.size();
    std::printf("changed %zu (expected %zu)\n", changed.size(), expected);
    PrintFigure("compare", Median(compareOurs));
    if (!options.exportOnly) {
        PrintRatio("compare_vs_walk", walkMs > 0 ? Median(compareOurs) / walkMs : 0);
        PrintFigure("longest_stretch", std::max(LongestStretch(tree, pristineBefore),
                                                LongestStretch(tree, pristineBefore)));
    }
    if (!options.exportOnly) {
        const std::string folders = work + "/folders";
        if (MakeFolderTree(folders, kFolderTreeFolders)) {
            TSnapshot snapshot;
            PrintFigure("walk_folders", TimeScan(folders, snapshot));
            PrintFigure("longest_stretch_folders",
                        std::max(LongestWalkStretch(folders), LongestWalkStretch(folders)));
        }
    }

    // The export of the changed files, topped up to 10,000 small files, each tool into a fresh
    // empty destination, warm and then cold.
    if (options.patchOnly) {
        BenchPatch(plan, tree, work, changed, options.runs);
        RevertPatch(plan, tree);
        cleanUp();
        return 0;
    }
    const std::vector<std::string> exported = ExportList(plan, changed);
    {
        std::ofstream list(listFile);
        for (const std::string& name : exported) list << name << '\n';
    }
    BenchExport(tree, exported, listFile, dest, options.runs, false);
    if (!DropCaches(why)) {
        std::printf("cold export skipped: %s\n", why.c_str());
    } else {
        BenchExport(tree, exported, listFile, dest, options.runs, true);
    }
    std::error_code ec;
    fs::remove_all(dest, ec);

    // The export of a few large files, as a game's data or an SDK: the longest time between two
    // of its ticks.
    {
        const std::string large = work + "/large";
        const std::size_t files = LargeFileCount(options.files);
        if (!WriteLargeFiles(large, files)) {
            cleanUp();
            return 1;
        }
        std::vector<std::string> names;
        for (std::size_t i = 0; i < files; ++i) names.push_back(LargeFileName(i));
        FreshFolder(dest);
        ::sync();
        const double longest = LongestExportStretch(large, dest, names);
        std::printf("export_large_files %zu of %lld MiB\n", files,
                    static_cast<long long>(kLargeFileBytes >> 20));
        PrintFigure("longest_stretch_export", longest);
        fs::remove_all(dest, ec);
        fs::remove_all(large, ec);
    }

    if (!options.exportOnly) BenchSnapshotFiles(plan, tree, work, options.runs);
    if (!options.exportOnly) BenchPatch(plan, tree, work, changed, options.runs);
    if (contentGib > 0) BenchContent(work, contentGib, options.runs, options.exportOnly);

    RevertPatch(plan, tree);
    cleanUp();
    return 0;
}
