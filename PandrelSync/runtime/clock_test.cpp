/*
 * Exercises both clocks: the virtual one for firing order, cancellation, date arithmetic and
 * sleeps on a second thread, the system one only for readings and stopped sleeps, so no case waits
 * out a real delay. Tests with a sleeper on the virtual clock call waitForPendingTimers() first,
 * because a registered timer shows that the sleep has begun.
 */
#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pandrel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClockTest, TimersFireInDeadlineOrderAndReadTheirOwnTime) {
  auto clock = std::make_shared<VirtualClock>();
  const Instant start = clock->now();
  std::vector<std::pair<int, Duration>> fired;
  // The id is copied, since the parameter is gone by the time the timer fires; the other captures
  // refer to locals of the test.
  auto record = [&](int id) { return [&, id] { fired.emplace_back(id, clock->now() - start); }; };
  clock->schedule(start + 3s, record(3));
  clock->schedule(start + 1s, record(1));
  clock->schedule(start + 2s, record(2));
  clock->schedule(start + 1s, record(11));  // same deadline: after the first one scheduled

  clock->advance(1500ms);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(1s)));
  EXPECT_EQ(fired[1], std::make_pair(11, Duration(1s)));
  EXPECT_EQ(clock->now() - start, Duration(1500ms));

  // Time goes on to 11.5 s after start, yet each callback must have read its own deadline, 2 s and
  // 3 s.
  clock->advance(10s);
  ASSERT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired[2], std::make_pair(2, Duration(2s)));
  EXPECT_EQ(fired[3], std::make_pair(3, Duration(3s)));
}

TEST(VirtualClockTest, CancelledTimerNeverFires) {
  auto clock = std::make_shared<VirtualClock>();
  bool fired = false;
  CancelHandle handle = clock->schedule(clock->now() + 1s, [&] { fired = true; });
  EXPECT_EQ(clock->pendingTimerCount(), 1u);
  handle.cancel();
  EXPECT_EQ(clock->pendingTimerCount(), 0u);
  clock->advance(5s);
  EXPECT_FALSE(fired);
}

TEST(VirtualClockTest, DateMovesWithTimeAndCanJump) {
  VirtualClock clock(Date(std::chrono::seconds(1'000'000)));
  EXPECT_EQ(clock.date(), Date(std::chrono::seconds(1'000'000)));
  clock.advance(90s);
  EXPECT_EQ(clock.date(), Date(std::chrono::seconds(1'000'090)));
  const Instant before = clock.now();
  // Only the offset between date and instant changes, so now() must stay put.
  clock.setDate(Date(std::chrono::seconds(5)));
  EXPECT_EQ(clock.date(), Date(std::chrono::seconds(5)));
  EXPECT_EQ(clock.now(), before);
}

TEST(VirtualClockTest, SleepOnAnotherThreadWakesWhenTimePasses) {
  auto clock = std::make_shared<VirtualClock>();
  const Instant deadline = clock->now() + 10s;
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = clock->waitUntil(deadline) ? 1 : 0; });
  ASSERT_TRUE(clock->waitForPendingTimers(1));
  // One second short of the deadline, so the sleeper's timer stays pending. The next advance
  // reaches it exactly, and a timer due at the target still fires.
  clock->advance(9s);
  EXPECT_EQ(result.load(), -1);
  clock->advance(1s);
  sleeper.join();
  EXPECT_EQ(result.load(), 1);
}

TEST(VirtualClockTest, CancelledSleepReturnsAtOnce) {
  auto clock = std::make_shared<VirtualClock>();
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = clock->waitFor(1h, stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(clock->waitForPendingTimers(1));
  // The timer is registered by now, so the sleeper is past the early check of its token and the
  // stop callback has to end the wait.
  stop.request_stop();
  sleeper.join();  // returns without any advance of time
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(clock->pendingTimerCount(), 0u);

  // Already stopped: returns at once; the throwing form throws.
  EXPECT_FALSE(clock->waitFor(1h, stop.get_token()));
  EXPECT_THROW(clock->sleepFor(1h, stop.get_token()), CancellationError);
  // A deadline already reached does not wait either.
  EXPECT_TRUE(clock->waitFor(0s));
}

TEST(SystemClockTest, ReadsMoveForwardAndStopEndsASleep) {
  auto clock = Clock::system();
  const Instant a = clock->now();
  const Instant b = clock->now();
  EXPECT_LE(a, b);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(clock->waitFor(1h, stop.get_token()));
  std::stop_source later;
  // May land before or during the sleep below; both must give false.
  std::thread stopper([&] { later.request_stop(); });
  EXPECT_FALSE(clock->waitFor(1h, later.get_token()));
  stopper.join();
}

}  // namespace
}  // namespace pandrel::runtime
