#pragma once

// Test support: driving a ManualQueue main queue from the test thread while tasks on the pool
// wait for it.

#include <functional>

#include <gtest/gtest.h>

#include "runtime/manual_queue.h"
#include "runtime/task.h"

namespace pandrel::account::testing {

// Runs `fn` on `queue` from the driving thread. (A blocking sync() could wait forever here: while a
// pool thread runs main-queue work inline, a sync() from the driver only queues it.)
inline void onMain(runtime::ManualQueue& queue, const std::function<void()>& fn) {
  bool done = false;
  queue.async([&] {
    fn();
    done = true;
  });
  while (!done) queue.runUntilIdle();
}

// Runs `queue` until `task` has ended (real time bounded by about ten seconds).
template <typename T>
void driveUntilFinished(runtime::ManualQueue& queue, const runtime::Task<T>& task) {
  for (int i = 0; i < 400 && !task.isFinished(); ++i) queue.waitAndRun(std::chrono::milliseconds(25));
  ASSERT_TRUE(task.isFinished());
}

}  // namespace pandrel::account::testing
