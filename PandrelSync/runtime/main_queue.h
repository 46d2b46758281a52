// The main queue: the one queue that holds UI-facing state (the application's main thread).
#pragma once

#include <memory>

#include "runtime/queue.h"

namespace pandrel::runtime {

// The process's main queue. The application installs a queue bound to its event loop at start-up;
// tests install a ManualQueue (ScopedMainQueue). Until something is installed, a serial queue on
// the shared pool labelled "main" stands in (headless runs).
// Safe from any thread; the returned reference stays valid while the installed queue is installed.
Queue& mainQueue();
std::shared_ptr<Queue> mainQueuePtr();

// Replaces the main queue; returns the previous one.
std::shared_ptr<Queue> setMainQueue(std::shared_ptr<Queue> queue);

// Whether the calling thread runs main-queue work right now.
inline bool isOnMainQueue() { return mainQueue().isCurrent(); }

// Installs a main queue for the lifetime of the object (tests).
class ScopedMainQueue {
 public:
  explicit ScopedMainQueue(std::shared_ptr<Queue> queue) : previous_(setMainQueue(std::move(queue))) {}
  ~ScopedMainQueue() { setMainQueue(std::move(previous_)); }
  ScopedMainQueue(const ScopedMainQueue&) = delete;
  ScopedMainQueue& operator=(const ScopedMainQueue&) = delete;

 private:
  std::shared_ptr<Queue> previous_;
};

}  // namespace pandrel::runtime
