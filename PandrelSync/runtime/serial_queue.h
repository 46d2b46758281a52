// A serial queue on the shared pool: the program's background queues (the sync run controller's,
// the upload session store's, the analytics queue ...).
#pragma once

#include <memory>
#include <string>

#include "runtime/queue.h"
#include "runtime/thread_pool.h"

namespace pandrel::runtime {

// Runs its work one item at a time, in order, on threads of a pool (no thread of its own). Delayed
// work is timed by the queue's clock. All members are safe from any thread.
//
// The queue keeps `clock` and `pool` alive through shared ownership of the clock and a reference to
// the pool, which must outlive it. Destroying the queue drops delayed work that has not come due,
// then waits until the work already queued has run (unless called from the queue's own work, where
// it cannot wait); work must therefore not block on its own queue's destruction.
class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label, std::shared_ptr<Clock> clock = Clock::system(),
                       Executor& pool = ThreadPool::shared());
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  CancelHandle async(Work work) override;
  CancelHandle after(Duration delay, Work work) override;
  bool isCurrent() const override;
  Clock& clock() const override;
  const std::string& label() const override;

 protected:
  void runAndWait(const std::function<void()>& work) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pandrel::runtime
