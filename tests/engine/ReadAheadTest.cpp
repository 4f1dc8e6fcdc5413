#include "ReadAhead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Background.h"

namespace kestrune {
namespace {

struct TFolderJob : TReadAheadJob {
    std::vector<TFolderJob*> subfolders;
    std::atomic<int> listings{0};
    bool byWorker = false;  // the walk's to read once it has obtained the folder
};

// A root with 8 subfolders, the first of which holds 600: the window starts at its least and
// grows as the subfolders are queued, to its most, and no more folders are ever listed ahead than
// it allows, however slowly the walk takes them, while the walk gets every folder in walk order.
// Also with the workers' threads failing to start part-way: those that started do the work.
TEST(ReadAhead, TheWindowGrowsWithTheQueuedFoldersAndBoundsWhatIsListedAhead) {
    for (const int starts : {8, 3, 1}) {
        SCOPED_TRACE(testing::Message() << "threads that start: " << starts);
        std::vector<std::unique_ptr<TFolderJob>> jobs;
        const auto make = [&](TFolderJob& parent, int count) {
            for (int i = 0; i < count; ++i) {
                jobs.push_back(std::make_unique<TFolderJob>());
                parent.subfolders.push_back(jobs.back().get());
            }
        };
        TFolderJob root;
        make(root, 8);
        make(*root.subfolders[0], 600);

        std::atomic<int> listedAhead{0}, mostAhead{0};
        TReadAhead* readAhead = nullptr;
        TReadAhead ahead(
            [&](TReadAheadJob& job, bool onWalkThread) {
                auto& folder = static_cast<TFolderJob&>(job);
                ++folder.listings;
                folder.byWorker = !onWalkThread;
                if (!onWalkThread) {
                    const int now = ++listedAhead;
                    int most = mostAhead.load();
                    while (now > most && !mostAhead.compare_exchange_weak(most, now)) {
                    }
                }
                readAhead->Queue(folder, {folder.subfolders.begin(), folder.subfolders.end()});
            },
            TReadAheadWindow{4, 100, 2});
        readAhead = &ahead;
        ahead.Queue(root, {root.subfolders.begin(), root.subfolders.end()});
        EXPECT_EQ(ahead.WidestWindow(), 4u);

        FailThreadStartsAfterForTests(starts);
        ahead.Start(8);
        FailThreadStartsForTests(false);
        EXPECT_EQ(ahead.Workers(), static_cast<std::size_t>(starts));

        std::vector<TFolderJob*> walkOrder;
        for (TFolderJob* top : root.subfolders) {
            walkOrder.push_back(top);
            walkOrder.insert(walkOrder.end(), top->subfolders.begin(), top->subfolders.end());
        }
        for (TFolderJob* job : walkOrder) {
            while (!ahead.Obtain(*job, TReadAhead::TClock::now() + std::chrono::seconds(1))) {
            }
            if (job->byWorker) --listedAhead;
            // Slower than the workers, so that they fill the window.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        const std::size_t workers = ahead.Workers();
        ahead.Stop();
        EXPECT_EQ(ahead.WidestWindow(), 100u);
        // Counted from the start of each listing: a full window, and one listing under way on
        // each worker, the one the walk waits for among them.
        EXPECT_LE(mostAhead.load(), 100 + static_cast<int>(workers));
        for (const TFolderJob* job : walkOrder) ASSERT_EQ(job->listings.load(), 1);
    }
}

}  // namespace
}  // namespace kestrune
