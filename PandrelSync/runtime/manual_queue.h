// A queue that runs only when a test (or a headless driver) says so, timed by a virtual clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/queue.h"

namespace pandrel::runtime {

// Work posted from any thread waits until the driving thread runs it: runUntilIdle(), runNext(), or
// advancing the queue's VirtualClock (which drains every manual queue on it after each timer, so
// delayed work runs in virtual-time order). Items run on the driving thread, one at a time;
// isCurrent() is true while they do. sync() runs its function at once on the calling thread when
// no item is running (as the idle queue would), and otherwise queues it and waits for the driver.
//
// The queue keeps its clock alive. Destroying it drops work that has not run.
class ManualQueue final : public Queue {
 public:
  explicit ManualQueue(std::shared_ptr<VirtualClock> clock, std::string label = "main");
  ~ManualQueue() override;
  ManualQueue(const ManualQueue&) = delete;
  ManualQueue& operator=(const ManualQueue&) = delete;

  CancelHandle async(Work work) override;
  CancelHandle after(Duration delay, Work work) override;
  bool isCurrent() const override;
  Clock& clock() const override;
  const std::string& label() const override;
  VirtualClock& virtualClock() const { return *clock_; }

  // Fires the clock's due timers and runs ready work, including work that running items post, until
  // nothing is left. Returns the number of items run (0 when called from inside an item).
  std::size_t runUntilIdle();
  // Runs the oldest ready item, if any.
  bool runNext();
  // Ready items (not counting delayed ones).
  std::size_t readyCount() const;
  // Blocks (real time, at most `safety`) until another thread has posted an item, then runs ready
  // work until idle. Returns false when nothing arrived in time.
  bool waitAndRun(std::chrono::milliseconds safety = std::chrono::seconds(10));

 protected:
  void runAndWait(const std::function<void()>& work) override;

 private:
  struct Item {
    CancelHandle handle;
    Work work;
  };
  bool drainReady();

  std::shared_ptr<VirtualClock> clock_;
  std::string label_;
  VirtualClock::HookId hook_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Item> items_;
  std::recursive_mutex running_;  // held while an item runs
  bool draining_ = false;
  std::atomic<std::size_t> ran_{0};
  std::shared_ptr<bool> alive_;
};

}  // namespace pandrel::runtime
