/*
 * One load (a thread-id probe, a throwing task and 64 recording tasks) goes through pools of zero,
 * one and four workers. The pool's scope ends before the checks, so its destructor has joined the
 * workers and `started` can be read without the mutex.
 */
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace engine {
namespace {

TEST(WorkerPool, TasksStartInOrderAndEveryOneRunsBeforeThePoolIsGone) {
  EXPECT_GE(usable_cores(), 1u);
  for (std::size_t workers : {0, 1, 4}) {
    std::mutex mutex;
    std::vector<int> started;
    std::atomic<int> finished{0};
    std::future<int> failing;
    std::future<std::thread::id> where;
    {
      WorkerPool pool(workers);
      EXPECT_EQ(pool.workers(), workers);
      where = pool.submit([] { return std::this_thread::get_id(); });
      failing = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
      for (int i = 0; i < 64; i++) {
        // Futures dropped at once: the pool still runs each task, and joins only after the queue is empty.
        (void)pool.submit([&, i] {
          {
            std::lock_guard lock(mutex);
            started.push_back(i);
          }
          finished.fetch_add(1);
        });
      }
    }
    EXPECT_EQ(finished.load(), 64) << workers;
    ASSERT_EQ(started.size(), 64u);
    // Four workers take tasks in order but may reach the mutex in another, so the order is checked
    // only for zero or one.
    if (workers <= 1) {
      for (int i = 0; i < 64; i++) EXPECT_EQ(started[i], i) << workers;
    }
    EXPECT_EQ(where.get() == std::this_thread::get_id(), workers == 0) << workers;
    EXPECT_THROW(failing.get(), std::runtime_error) << workers;
  }
}

}  // namespace
}  // namespace engine
