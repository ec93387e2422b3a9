/*
 * Checks the ordering, inline running and blocking rules of the dispatch queues and the semaphore.
 * A serial queue runs one task at a time in each submitter's order, and a nested sync runs at once
 * rather than deadlocking. The semaphore's time-outs follow the test clock when one is installed.
 * Work sent to the main queue from another thread runs only while the main thread spins its run
 * loop.
 */
#include "platform/base/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/run_loop.h"
#include "test_support.h"

using namespace platform;

TEST(SerialQueue, SyncFromInsideTheQueueRunsAtOnceInsteadOfDeadlocking) {
  SerialQueue queue("test.serial");
  std::vector<int> order;
  queue.sync([&] {
    order.push_back(1);
    queue.sync([&] { order.push_back(2); });  // would deadlock if it waited for itself
    queue.asyncOrRunHere([&] { order.push_back(3); });
    order.push_back(4);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(SerialQueue, KeepsEachSubmittersOrderUnderLoadFromSeveralThreads) {
  SerialQueue queue("test.order");
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  // `running` counts tasks in progress, so any overlap between two tasks would push `maxRunning`
  // above 1.
  std::atomic<int> running{0}, maxRunning{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        queue.async([&, t, i] {
          int now = ++running;
          maxRunning = std::max(maxRunning.load(), now);
          seen[t].push_back(i);  // unguarded on purpose: only one task may run at a time
          --running;
        });
      }
    });
  }
  for (auto& s : submitters) s.join();
  // An empty sync task acts as a barrier: on the serial queue it runs after every earlier task, so
  // the checks below see all 8000 results.
  queue.sync([] {});
  EXPECT_EQ(maxRunning.load(), 1);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(SerialQueue, CurrentQueueIsKnownInsideWorkOnly) {
  SerialQueue queue("test.current");
  EXPECT_FALSE(queue.isCurrent());
  DispatchQueue* inside = nullptr;
  queue.sync([&] { inside = DispatchQueue::current(); });
  EXPECT_EQ(inside, &queue);
}

TEST(ConcurrentQueue, RunsAllWorkAndSyncWaitsForIt) {
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) DispatchQueue::concurrent().async([&] { ++done; });
  DispatchQueue::concurrent().sync([&] { ++done; });
  while (done.load() < 101) std::this_thread::yield();
  EXPECT_EQ(done.load(), 101);
}

TEST(Semaphore, CountsAndTimesOut) {
  Semaphore semaphore(1);
  EXPECT_TRUE(semaphore.tryWait());
  EXPECT_FALSE(semaphore.tryWait());
  semaphore.signal();
  semaphore.signal();
  semaphore.wait();
  EXPECT_TRUE(semaphore.waitFor(0.01));
  // The count goes 1, 0 after tryWait, 2 after two signals, 1 after wait, then 0 after waitFor, so
  // this last wait must time out.
  EXPECT_FALSE(semaphore.waitFor(0.01));  // real clock: a short real time-out
}

TEST(Semaphore, TimeOutFollowsTheTestClock) {
  ScopedManualClock clock(10.0);
  Semaphore semaphore(0);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = semaphore.waitFor(3.0) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it start waiting
  // 12.9 is only 2.9 s after the start at 10.0; 13.5 passes the 3 s limit, so the waiter gives up
  // and stores 0.
  clock.clock().set(12.9);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), -1) << "must still wait before 3 s of test time have passed";
  clock.clock().set(13.5);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

class MainQueueTest : public testsupport::MainLoopTest {};

TEST_F(MainQueueTest, SyncFromAnotherThreadRunsOnTheMainThread) {
  std::thread::id ranOn;
  std::atomic<bool> finished{false};
  std::thread other([&] {
    DispatchQueue::main().sync([&] { ranOn = std::this_thread::get_id(); });
    finished = true;
  });
  // The sync from `other` blocks until the main run loop executes its task, so the loop must run
  // here until `finished` is set.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return finished.load(); }));
  other.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(DispatchQueue::main().isCurrent());
}
