/*
 * Checks the order, cancellation, blocking calls and shutdown of the queues and the thread pool.
 * Manual queues run on the test's own thread in virtual time, so their logs can be compared
 * exactly. The serial queue and the pool use real threads, so those tests wait with an empty
 * sync() or with destruction before they read results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/serial_queue.h"
#include "runtime/thread_pool.h"

namespace pandrel::runtime {
namespace {

using namespace std::chrono_literals;

class ManualQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  ManualQueue queue{clock};
  std::vector<std::string> log;
  Instant start = clock->now();

  // The time is read when the work runs, not when note() is called, so each entry shows the
  // virtual moment of execution.
  Work note(std::string what) {
    return [this, what] { log.push_back(what + "@" + std::to_string((clock->now() - start) / 1ms)); };
  }
};

// The inner delay counts from the virtual time of the item that schedules it. 200 + 50 gives 250,
// ahead of "c" at 300, although a single advance covers the whole second.
TEST_F(ManualQueueTest, DelayedWorkRunsInVirtualTimeOrder) {
  queue.after(300ms, note("c"));
  queue.after(100ms, note("a"));
  queue.async(note("now"));
  queue.after(200ms, [this] {
    log.push_back("b@" + std::to_string((clock->now() - start) / 1ms));
    // Work scheduled by delayed work still runs in time order within one advance.
    queue.after(50ms, note("b+50"));
  });
  EXPECT_TRUE(log.empty());  // nothing runs until the test drives the queue
  clock->advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"now@0", "a@100", "b@200", "b+50@250", "c@300"}));
}

// Covers both states in which work can still be cancelled: waiting on a timer and already in the
// ready list.
TEST_F(ManualQueueTest, CancelledWorkNeverRuns) {
  CancelHandle delayed = queue.after(100ms, note("delayed"));
  CancelHandle ready = queue.async(note("ready"));
  CancelHandle kept = queue.after(200ms, note("kept"));
  delayed.cancel();
  ready.cancel();
  clock->advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"kept@200"}));
  EXPECT_TRUE(delayed.isCancelled());
  EXPECT_FALSE(kept.isCancelled());
  kept.cancel();  // after it ran: harmless
}

// Items due at the same instant run in the order they were scheduled, and each is checked for
// cancellation just before it starts. The first lambda captures second by reference because the
// handle is assigned only on the next line.
TEST_F(ManualQueueTest, WorkCancelledByEarlierWorkAtTheSameInstantDoesNotRun) {
  CancelHandle second;
  queue.after(100ms, [&] { second.cancel(); });
  second = queue.after(100ms, note("second"));
  clock->advance(100ms);
  EXPECT_TRUE(log.empty());
}

TEST_F(ManualQueueTest, IsCurrentOnlyInsideItsWorkAndSyncRunsInline) {
  bool inside = false;
  queue.async([&] { inside = queue.isCurrent(); });
  EXPECT_FALSE(queue.isCurrent());
  queue.runUntilIdle();
  EXPECT_TRUE(inside);
  // The result 7 shows that the function counts as the queue's own work even when the test thread
  // calls sync().
  EXPECT_EQ(queue.sync([&] { return queue.isCurrent() ? 7 : 0; }), 7);
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST_F(ManualQueueTest, WorkPostedFromAnotherThreadWaitsForTheDriver) {
  std::thread poster([&] { queue.async(note("from-thread")); });
  poster.join();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(queue.readyCount(), 1u);
  EXPECT_EQ(queue.runUntilIdle(), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"from-thread@0"}));
}

// The item at 30 ms posts to the other queue, and that work still runs within the same advance,
// stamped 30 and not 1000.
TEST_F(ManualQueueTest, TwoQueuesOnOneClockInterleaveInTimeOrder) {
  ManualQueue other(clock, "other");
  queue.after(20ms, note("q20"));
  other.after(10ms, note("o10"));
  other.after(30ms, [&] { queue.async(note("q-from-o30")); });
  clock->advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"o10@10", "q20@20", "q-from-o30@30"}));
}

// The vector has no lock of its own; only one-at-a-time execution makes push_back() correct here.
// The counter would exceed 1 if two items ever overlapped.
TEST(SerialQueueTest, RunsInOrderOneAtATime) {
  SerialQueue queue("test.serial");
  std::vector<int> seen;
  std::atomic<int> concurrent{0};
  std::atomic<bool> overlap{false};
  for (int i = 0; i < 200; ++i) {
    queue.async([&, i] {
      if (++concurrent > 1) overlap = true;
      seen.push_back(i);
      --concurrent;
    });
  }
  // An empty sync() works as a barrier: it is queued behind the 200 items, so its return means
  // they have all run.
  queue.sync([] {});
  EXPECT_FALSE(overlap);
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

TEST(SerialQueueTest, SyncReturnsValuesRethrowsAndRunsInlineOnItself) {
  SerialQueue queue("test.sync");
  EXPECT_EQ(queue.sync([&] { return queue.isCurrent(); }), true);
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_THROW(queue.sync([] { throw std::logic_error("x"); }), std::logic_error);
  // The inner call comes from the queue's own thread and must run inline. If it were queued, it
  // would wait for the outer item, which is itself waiting for it.
  int nested = queue.sync([&] { return queue.sync([] { return 5; }); });
  EXPECT_EQ(nested, 5);
}

TEST(SerialQueueTest, DelayedWorkFollowsItsVirtualClock) {
  auto clock = std::make_shared<VirtualClock>();
  SerialQueue queue("test.delayed", clock);
  std::atomic<int> ran{0};
  CancelHandle cancelled = queue.after(1s, [&] { ran += 100; });
  queue.after(2s, [&] { ran += 1; });
  cancelled.cancel();
  clock->advance(1500ms);
  // At 1500 ms the cancelled item would have added 100, while the kept one is not due until 2000.
  // The barrier gives any wrongly queued work the chance to show up before the check.
  queue.sync([] {});
  EXPECT_EQ(ran.load(), 0);
  clock->advance(500ms);
  // The timer handed the work to the queue; a sync item queued after it runs after it.
  queue.sync([] {});
  EXPECT_EQ(ran.load(), 1);
}

TEST(SerialQueueTest, DestructionDropsDelayedWorkAndFinishesQueuedWork) {
  auto clock = std::make_shared<VirtualClock>();
  std::atomic<int> ran{0};
  {
    SerialQueue queue("test.destroy", clock);
    queue.after(1s, [&] { ran += 100; });
    for (int i = 0; i < 10; ++i) queue.async([&] { ++ran; });
  }
  // Passing the 1 s mark after the queue is gone shows that its timer went with it; a surviving
  // timer would make the total 110.
  clock->advance(2s);
  EXPECT_EQ(ran.load(), 10);
}

// The ninth item must get a worker while the first eight may all be blocked. The predicate also
// covers an item that starts after release is set, which then does not wait.
TEST(ThreadPoolTest, GrowsSoThatWaitingWorkDoesNotStarveAndDrainsOnDestruction) {
  std::atomic<int> done{0};
  // The work waits on these, so they outlive the pool: its destructor is where the work drains.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  {
    ThreadPool pool("test-pool", 16);
    // Eight items that each wait for the last one: with a fixed pool of fewer workers this would hang.
    for (int i = 0; i < 8; ++i) {
      pool.post([&] {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
        ++done;
      });
    }
    pool.post([&] {
      std::lock_guard lock(mutex);
      release = true;
      cv.notify_all();
    });
  }
  EXPECT_EQ(done.load(), 8);
}

TEST(MainQueueTest, TestsInstallAManualMainQueue) {
  auto clock = std::make_shared<VirtualClock>();
  auto manual = std::make_shared<ManualQueue>(clock);
  // While the scope lives, mainQueue() returns the manual queue, so work sent to the main queue
  // stays put until the test runs it.
  ScopedMainQueue scope(manual);
  bool onMain = false;
  mainQueue().async([&] { onMain = isOnMainQueue(); });
  EXPECT_FALSE(onMain);
  manual->runUntilIdle();
  EXPECT_TRUE(onMain);
  EXPECT_EQ(&mainQueue(), manual.get());
}

}  // namespace
}  // namespace pandrel::runtime
