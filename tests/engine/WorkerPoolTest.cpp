#include "WorkerPool.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Background.h"
#include "FastPulses.h"

namespace kestrune {
namespace {

// Without a thread the jobs run on the owner's thread in the wait, oldest first, each handed the
// ticker, with a pulse due before each; a job that answers false ends the wait there, and a stop
// drops the jobs not yet taken.
TEST(WorkerPool, WithoutThreadsTheJobsRunInTheWaitBetweenPulses) {
    const test::TFastPulses fast;
    FailThreadStartsForTests(true);
    TWorkerPool pool(4);
    FailThreadStartsForTests(false);
    ASSERT_EQ(pool.Threads(), 0u);
    std::vector<std::string> events;
    for (int i = 0; i < 3; ++i) {
        pool.Submit([&events, i](TTicker* ticker) {
            events.push_back("job " + std::to_string(i) + (ticker != nullptr ? " ticking" : ""));
            return i != 1;
        });
    }
    TTicker ticker([&events](TTickReason) {
        events.emplace_back("pulse");
        return true;
    });
    EXPECT_FALSE(pool.WaitTicking(ticker));
    EXPECT_EQ(events,
              (std::vector<std::string>{"pulse", "job 0 ticking", "pulse", "job 1 ticking"}));
    pool.Stop();
    EXPECT_FALSE(pool.RunOneHere());
    EXPECT_EQ(events.size(), 4u);
}

// With threads every job runs on them, without the ticker, while the wait pulses until the last
// one has ended.
TEST(WorkerPool, ThreadsRunEveryJobWhileTheWaitPulses) {
    const test::TFastPulses fast;
    TWorkerPool pool(2);
    if (pool.Threads() == 0) GTEST_SKIP() << "no thread could be started";
    std::atomic<bool> pulsed{false};
    std::atomic<int> done{0}, ticking{0};
    for (int i = 0; i < 8; ++i) {
        pool.Submit([&](TTicker* ticker) {
            // The jobs wait for the first pulse, so that the wait has to pulse to see them end.
            while (!pulsed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (ticker != nullptr) ++ticking;
            ++done;
            return true;
        });
    }
    TTicker ticker([&pulsed](TTickReason) {
        pulsed = true;
        return true;
    });
    EXPECT_TRUE(pool.WaitTicking(ticker));
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(ticking.load(), 0);
}

}  // namespace
}  // namespace kestrune
