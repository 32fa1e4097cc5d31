/*
 * Exercises the main queue, which runs its tasks when drain is called, the dispatch queues, which
 * run theirs without such a call, and the run-once helper. Several threads post numbered tasks,
 * and the recorded numbers then show order, exclusion and completeness. Tasks hold references to
 * locals of the test, so each test drains, syncs, joins or waits before it reads the results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "support/Patience.h"

namespace {

TEST(MainQueue, KeepsPostingOrderOfEveryThread) {
    // Tasks left over from earlier tests would otherwise be counted in the 800 expected below.
    fnd::MainQueue::drain();
    std::vector<std::pair<int, int>> ran;  // (thread, sequence), touched only by the draining thread
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &ran] {
            for (int i = 0; i < 200; ++i) fnd::MainQueue::async([t, i, &ran] { ran.emplace_back(t, i); });
        });
    }
    for (auto& th : threads) th.join();
    // drain returns how many tasks it ran, here 4 threads times 200. The threads are joined first,
    // so nothing is posted while it runs.
    EXPECT_EQ(fnd::MainQueue::drain(), 800u);
    std::vector<int> next(4, 0);
    // Threads may interleave freely; only the sequence within one thread is fixed, so each has its
    // own counter.
    for (auto [t, i] : ran) EXPECT_EQ(i, next[t]++) << "thread " << t;
    EXPECT_EQ(next, std::vector<int>(4, 200));
}

// The nested task is posted while 1 runs, when 2 is already waiting, so it goes behind 2. A single
// drain still reaches it.
TEST(MainQueue, TaskPostedFromATaskRunsAfterTheCurrentOnes) {
    std::vector<int> ran;
    fnd::MainQueue::async([&] {
        ran.push_back(1);
        fnd::MainQueue::async([&] { ran.push_back(3); });
    });
    fnd::MainQueue::async([&] { ran.push_back(2); });
    fnd::MainQueue::drain();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(fnd::MainQueue::isMainThread());
}

TEST(DispatchQueue, SerialQueueRunsOneTaskAtATimeInOrder) {
    fnd::DispatchQueue queue("com.Velkaro.aumidi-queue");
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> order;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // `t` and `i` are captured by value because an async task may run after this loop
                // iteration has ended.
                auto task = [&, t, i] {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    // Thread and sequence share one number: thread 2 at step 37 stores 2037, and
                    // 2037 / 1000 and 2037 % 1000 give them back. Steps stay below 100, so the two
                    // parts cannot mix.
                    order.push_back(t * 1000 + i);  // unsynchronised on purpose: the queue excludes
                    inside.fetch_sub(1);
                };
                // Odd steps wait and even ones do not, so both ways of posting must share one
                // order.
                if (i % 2) queue.sync(task);
                else queue.async(task);
            }
        });
    }
    for (auto& p : posters) p.join();
    queue.sync([] {});  // everything queued before has run
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 400u);
    // Starting at -1 lets step 0 pass the strictly-greater check.
    std::vector<int> last(4, -1);
    for (int v : order) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
}

TEST(DispatchQueue, SyncReturnsResultAndKnowsItsQueue) {
    fnd::DispatchQueue queue("label");
    EXPECT_EQ(queue.label(), "label");
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.syncResult([&] { return queue.isCurrent(); }));
    EXPECT_EQ(queue.syncResult([] { return 42; }), 42);
}

// `count` lives outside the inner block because tasks may still be running while the queue is
// being destroyed.
TEST(DispatchQueue, DestructionFinishesQueuedTasks) {
    std::atomic<int> count{0};
    {
        fnd::DispatchQueue queue("finishing");
        for (int i = 0; i < 50; ++i) queue.async([&] { count++; });
    }
    EXPECT_EQ(count.load(), 50);
}

#ifndef NDEBUG
TEST(DispatchQueueDeathTest, SyncOntoItsOwnQueueIsCaught) {
    // This style runs the test program afresh for the child instead of only forking, which matters
    // because the queue uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            fnd::DispatchQueue queue("self");
            queue.sync([&] { queue.sync([] {}); });
        },
        "waits for its own queue");
}
#else
// With NDEBUG defined the inner sync runs in place instead of stopping the program, and the task
// still sees the queue as current.
TEST(DispatchQueue, SyncOntoItsOwnQueueRunsAtOnce) {
    fnd::DispatchQueue queue("self");
    bool ran = false;
    queue.sync([&] { queue.sync([&] { ran = queue.isCurrent(); }); });
    EXPECT_TRUE(ran);
}
#endif

TEST(DispatchQueue, GlobalQueueRunsTasksConcurrently) {
    auto& global = fnd::DispatchQueue::global();
    EXPECT_FALSE(global.isSerial());
    // Two tasks that each wait for the other can only finish when they run at the same time.
    std::atomic<int> arrived{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 2; ++i) {
        global.async([&] {
            arrived++;
            // The time limit turns a missing partner into a failed test instead of a hang.
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(zq::test::kHangSeconds);
            while (arrived.load() < 2 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            finished++;
        });
    }
    // The tasks refer to locals of this test, so it waits for both, with twice the limit a single
    // task has.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(2 * zq::test::kHangSeconds);
    while (finished.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(finished.load(), 2);
    EXPECT_EQ(arrived.load(), 2);
}

TEST(Once, RunsExactlyOnceAcrossThreads) {
    fnd::Once once;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&] { once.call([&] { calls++; }); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
