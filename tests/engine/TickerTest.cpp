#include "Ticker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Compare.h"
#include "Digest.h"
#include "Export.h"
#include "ExportHooks.h"
#include "FastPulses.h"
#include "ScanFolder.h"
#include "SnapshotFile.h"
#include "TempTree.h"

namespace kestrune {
namespace {

// A fsync that takes longer than the export's wait for its commit thread, the first time only, so
// that a commit takes less than the usual period and only a shorter one pulses during it.
std::atomic<bool> syncing{false};
std::atomic<int> syncs{0};
int SlowFirstSync(int fd) {
    if (syncs.fetch_add(1) == 0) {
        syncing = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
        syncing = false;
    }
    return ::fsync(fd);
}

// Each of the engine's ticking parts, run over a small tree (the usual period would mostly pass
// without a pulse), answering how many pulses it gave.
struct TTickingPart {
    const char* name;
    std::function<int(const test::TTempTree& tree, const std::string& dest)> pulses;
};

TSnapshot Walked(const test::TTempTree& tree) {
    TSnapshot snapshot = TSnapshot::WithDetails();
    EXPECT_FALSE(ScanFolder(tree.Root(), "*.*", snapshot, {}).stopped);
    return snapshot;
}

std::string Saved(const test::TTempTree& tree, const std::string& dest) {
    std::string path = dest + ".mtree";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(WriteSnapshotFile(fd, Walked(tree), {}).error, 0);
    ::close(fd);
    return path;
}

// A tick that counts the pulses it is called with.
TProgressTick Counting(int& pulses) {
    return [&pulses](TTickReason reason) {
        if (reason == TTickReason::Pulse) ++pulses;
        return true;
    };
}

const std::vector<TTickingPart> kParts = {
    {"walk",
     [](const test::TTempTree& tree, const std::string&) {
         int pulses = 0;
         TSnapshot snapshot;
         ScanFolder(tree.Root(), "*.*", snapshot, Counting(pulses));
         return pulses;
     }},
    {"comparison",
     [](const test::TTempTree& tree, const std::string&) {
         int pulses = 0;
         std::vector<std::string> result;
         Compare(TSnapshot(), Walked(tree), result, Counting(pulses));
         return pulses;
     }},
    {"removed list",
     [](const test::TTempTree& tree, const std::string&) {
         int pulses = 0;
         std::vector<std::string> result;
         FindRemoved(Walked(tree), TSnapshot(), result, Counting(pulses));
         return pulses;
     }},
    {"snapshot file's save",
     [](const test::TTempTree& tree, const std::string& dest) {
         int pulses = 0;
         const int fd =
             ::open((dest + ".mtree").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
         EXPECT_GE(fd, 0);
         WriteSnapshotFile(fd, Walked(tree), Counting(pulses));
         ::close(fd);
         return pulses;
     }},
    {"snapshot file's load",
     [](const test::TTempTree& tree, const std::string& dest) {
         const std::string path = Saved(tree, dest);
         int pulses = 0;
         TSnapshot loaded;
         EXPECT_FALSE(LoadSnapshotFile(path, loaded, Counting(pulses)).fault);
         return pulses;
     }},
    {"wait for digests",
     [](const test::TTempTree&, const std::string& dest) {
         // One file large enough that its hashing outlasts the start of the wait.
         const std::string name = "large.bin";
         ::mkdir(dest.c_str(), 0755);
         const int fd = ::open((dest + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         EXPECT_GE(fd, 0);
         EXPECT_EQ(::ftruncate(fd, off_t{64} << 20), 0);
         ::close(fd);
         int pulses = 0;
         TDigester digester(dest);
         digester.Add(0, name, std::uint64_t{64} << 20);
         EXPECT_TRUE(digester.Finish(Counting(pulses)));
         return pulses;
     }},
    {"export's commit",
     [](const test::TTempTree& tree, const std::string& dest) {
         // The export's thread may find no processor during the 12 ms of a loaded machine, so a
         // few fresh exports are tried; under the usual period none of them pulses.
         int pulses = 0;
         for (int attempt = 0; attempt < 5 && pulses == 0; ++attempt) {
             syncs = 0;
             ExportHooks().fsync = &SlowFirstSync;
             ExportPatch(tree.Root(), dest + std::to_string(attempt), {"d0/f0.txt"},
                         [&](const TExportProgress&) {
                             if (syncing) ++pulses;
                             return true;
                         });
             ExportHooks() = {};
         }
         return pulses;
     }},
};

// The period of a ticker is fixed where it is made, from the process's: a test's period of zero
// reaches every ticking part of the engine.
TEST(Ticker, ZeroPeriodReachesEveryTickingPart) {
    const test::TTempTree tree(test::ManyFiles(300));
    const test::TTempTree dest;
    const test::TFastPulses fastPulses;
    for (const TTickingPart& part : kParts) {
        EXPECT_GT(part.pulses(tree, dest.Path("out")), 0) << part.name;
    }
}

// The rule made with a ticker is the one it keeps: Step at every stepEvery-th entry, pulses
// between them by its own period, whatever the process's period is meanwhile.
TEST(Ticker, KeepsTheRuleItWasMadeWith) {
    std::vector<TTickReason> calls;
    const TProgressTick tick = [&](TTickReason reason) {
        calls.push_back(reason);
        return true;
    };
    TTicker ticker(tick, {std::chrono::hours(1), 3});
    const test::TFastPulses fastPulses;
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(ticker.Entry());
    EXPECT_EQ(calls, std::vector<TTickReason>(66, TTickReason::Step));

    calls.clear();
    TTicker eager(tick, {std::chrono::nanoseconds(0), 1000});
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(eager.Entry());
    EXPECT_EQ(calls, std::vector<TTickReason>(2, TTickReason::Pulse));
}

// A ticker keeps the tick it is handed, so that one made from a lambda handed straight in, a
// temporary gone once the ticker is made, still calls it.
TEST(Ticker, KeepsATickHandedInAsATemporary) {
    std::vector<TTickReason> calls;
    TTicker ticker([&calls](TTickReason reason) {
        calls.push_back(reason);
        return calls.size() < 2;
    });
    EXPECT_TRUE(ticker.Pulse());
    EXPECT_FALSE(ticker.Step());
    EXPECT_EQ(calls, (std::vector<TTickReason>{TTickReason::Pulse, TTickReason::Step}));
}

}  // namespace
}  // namespace kestrune
