/*
 * Gives queue implementations their shared parts: a per-thread record of the running queue, a
 * guarded way to run one item, and a blocking post.
 */
#include "runtime/queue.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "runtime/task_context.h"

namespace pandrel::runtime::detail {

namespace {
thread_local const Queue* tCurrentQueue = nullptr;
}

const Queue* currentQueue() { return tCurrentQueue; }

// Remembering the outer queue lets scopes nest, for example when one queue is driven from
// another's work.
CurrentQueueScope::CurrentQueueScope(const Queue* queue) : previous_(tCurrentQueue) { tCurrentQueue = queue; }

CurrentQueueScope::~CurrentQueueScope() { tCurrentQueue = previous_; }

void runWorkItem(const Work& work, const char* where) noexcept {
  // Plain work carries no task-local values, whoever drives the queue.
  TaskContextScope noContext{TaskContext()};
  try {
    work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pandrel runtime: work on %s ended by an exception: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "pandrel runtime: work on %s ended by an unknown exception\n", where);
  }
}

}  // namespace pandrel::runtime::detail

namespace pandrel::runtime {

// Must not be called from the queue's own work, which would wait for an item that cannot start.
// The reference captures are valid because this frame stays until done is set.
void Queue::postAndWait(const std::function<void()>& work) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  async([&] {
    work();
    std::lock_guard lock(mutex);
    done = true;
    // Notifying under the lock keeps the waiter from returning and destroying cv during the call.
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
}

}  // namespace pandrel::runtime
