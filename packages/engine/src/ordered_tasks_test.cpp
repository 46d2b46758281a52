/*
 * Checks that items made on several threads come back in order and inside the claim window, and
 * that leaving early waits for work in progress. Two of the tests also use a pool without workers,
 * where the caller makes every item itself. Counters the work touches are declared before the
 * tasks object, so they outlive its destructor's wait.
 */
#include "ordered_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace engine {
namespace {

TEST(OrderedTasks, ItemsComeBackInOrderNeverFarAheadAndFailuresAtTheirTurn) {
  for (std::size_t workers : {0, 1, 3}) {
    SCOPED_TRACE(workers);
    WorkerPool pool(workers);
    std::atomic<std::size_t> taken{0};
    std::atomic<bool> too_far{false};
    // With 10 items taken but only 9 counted here, item 13 may already be claimed: exactly 9 + 4,
    // so only a larger index is too far.
    OrderedTasks<std::string> tasks(pool, 200, 4, [&](std::size_t i) {
      // `taken` is counted here after take returns, one behind the window at most.
      if (i > taken.load() + 4) too_far = true;
      if (i == 57) throw std::runtime_error("item 57 failed");
      return std::to_string(i);
    });
    for (std::size_t i = 0; i < tasks.size(); i++) {
      if (i == 57) {
        EXPECT_THROW(tasks.take(i), std::runtime_error);
      } else {
        EXPECT_EQ(tasks.take(i), std::to_string(i));
      }
      taken = i + 1;
    }
    EXPECT_FALSE(too_far);
  }
}

TEST(OrderedTasks, LeavingEarlyDropsWhatNoOneStartedAndWaitsForTheRest) {
  WorkerPool pool(3);
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  {
    OrderedTasks<int> tasks(pool, 1000, 8, [&](std::size_t i) {
      started++;
      running++;
      std::this_thread::yield();
      running--;
      return static_cast<int>(i);
    });
    EXPECT_EQ(tasks.take(0), 0);
    EXPECT_EQ(tasks.take(1), 1);
  }
  EXPECT_EQ(running.load(), 0);
  // Two items taken plus a window of 8 lets items 0 to 9 be claimed, so at most 10 start.
  EXPECT_LE(started.load(), 2 + 8);
}

TEST(OrderedTasks, SharesCoverEveryIndexOnce) {
  for (std::size_t workers : {0, 2}) {
    WorkerPool pool(workers);
    for (std::size_t count : {0, 1, 2, 4, 10, 1001}) {
      SCOPED_TRACE(count);
      std::vector<std::atomic<int>> seen(count);
      run_in_shares(pool, count, 3, [&](std::size_t first, std::size_t last) {
        // No run may be empty: 4 indices in 3 shares become two runs of 2, and a count of 0 never
        // calls the work.
        EXPECT_LT(first, last);
        EXPECT_LE(last, count);
        for (std::size_t i = first; i < last; i++) seen[i]++;
      });
      for (const auto& times : seen) EXPECT_EQ(times.load(), 1);
    }
  }
}

}  // namespace
}  // namespace engine
