/*
 * Exercises the main run loop's timers, its delayed calls and NotificationCenter delivery under
 * MainLoopTest, whose advance() moves the clock forward and runs what falls due. Firing times are
 * measured from now(), so they compare as exact seconds. The tests cover repeating and one-shot
 * timers, a timer invalidating itself, and the due order of performAfter calls including cancel
 * and work posted to DispatchQueue::main. Posts from another thread wait until the main loop
 * drains.
 */
#include "platform/base/run_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/notification_center.h"
#include "test_support.h"

using namespace platform;

class RunLoopTest : public testsupport::MainLoopTest {};

TEST_F(RunLoopTest, RepeatingTimerFiresOnTheSecondAndStopsAfterInvalidate) {
  const double start = now();
  std::vector<double> firings;
  auto timer = Timer::scheduledTimer(1.0, true, [&](Timer&) { firings.push_back(now() - start); });
  // 3.5 seconds crosses the 1, 2 and 3 second marks, so three firings; the next would be due at 4.
  advance(3.5);
  EXPECT_EQ(firings, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_TRUE(timer->isValid());
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  advance(5);
  EXPECT_EQ(firings.size(), 3u);
  // Invalidating removes the timer from the loop, so nothing is left pending.
  EXPECT_EQ(RunLoop::main().pendingTimerCount(), 0u);
}

TEST_F(RunLoopTest, TimerCanInvalidateItselfFromItsCallback) {
  int count = 0;
  Timer::scheduledTimer(1.0, true, [&](Timer& t) {
    if (++count == 2) t.invalidate();
  });
  // It fires at 1 and 2 seconds; the invalidate inside the second call stops the other eight.
  advance(10);
  EXPECT_EQ(count, 2);
}

TEST_F(RunLoopTest, OneShotTimerFiresOnceAndBecomesInvalid) {
  int count = 0;
  auto timer = Timer::scheduledTimer(0.5, false, [&](Timer&) { ++count; });
  advance(0.49);
  EXPECT_EQ(count, 0);
  // 0.49 plus 0.02 is 0.51, just past the 0.5 due time, so it fires exactly once.
  advance(0.02);
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(timer->isValid());
  advance(2);
  EXPECT_EQ(count, 1);
}

TEST_F(RunLoopTest, DelayedCallsRunInDueOrderEachAtItsTime) {
  const double start = now();
  std::vector<std::pair<std::string, double>> calls;
  auto record = [&](std::string name) {
    return [&, name] { calls.emplace_back(name, now() - start); };
  };
  RunLoop::main().performAfter(0.7, record("c"));
  RunLoop::main().performAfter(0.2, record("a"));
  RunLoop::main().performAfter(0.2, record("b"));  // same time: scheduling order
  auto cancelled = RunLoop::main().performAfter(0.5, record("never"));
  RunLoop::main().cancel(cancelled);
  // Work posted by a delayed call at 0.2 runs before the call due at 0.7.
  RunLoop::main().performAfter(0.2, [&] { DispatchQueue::main().async(record("posted")); });
  // a and b share 0.2 and keep their scheduling order; posted follows b at the same time, then c
  // at 0.7.
  advance(1.0);
  std::vector<std::pair<std::string, double>> expected = {
      {"a", 0.2}, {"b", 0.2}, {"posted", 0.2}, {"c", 0.7}};
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].first, expected[i].first);
    EXPECT_NEAR(calls[i].second, expected[i].second, 1e-9);
  }
}

TEST_F(RunLoopTest, NotificationsReachObserversOnTheMainThread) {
  auto& center = NotificationCenter::defaultCenter();
  std::vector<std::string> heard;
  auto id = center.addObserver("Ping", [&](const Notification& n) { heard.push_back(n.name); });
  center.post("Ping");
  center.post("Other");
  EXPECT_EQ(heard, (std::vector<std::string>{"Ping"}));
  std::thread poster([&] { center.post("Ping"); });
  poster.join();
  EXPECT_EQ(heard.size(), 1u) << "a post from another thread waits for the main queue";
  // drain() runs the queued cross-thread post, delivering the second Ping.
  RunLoop::main().drain();
  EXPECT_EQ(heard.size(), 2u);
  center.removeObserver(id);
  center.post("Ping");
  EXPECT_EQ(heard.size(), 2u);
}
