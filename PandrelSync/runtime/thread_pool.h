// The shared pool of worker threads for parallel and blocking work.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "runtime/queue.h"

namespace pandrel::runtime {

// An elastic pool: work starts at once on an idle worker, or on a new worker while fewer than
// `maxThreads` exist (service calls block their worker, and a task may wait for its children on the
// same pool, so the pool grows instead of starving); beyond that, work waits its turn. A worker
// idle for `idleTimeout` ends.
//
// post() is safe from any thread. Destroying the pool waits for all posted work to finish; the
// shared pool is never destroyed. Work that throws is reported on standard error.
class ThreadPool final : public Executor {
 public:
  explicit ThreadPool(std::string name, std::size_t maxThreads = 128,
                      std::chrono::milliseconds idleTimeout = std::chrono::seconds(15));
  ~ThreadPool() override;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(Work work) override;

  // Workers alive right now (for tests and diagnostics).
  std::size_t threadCount() const;

  // The process-wide pool.
  static ThreadPool& shared();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pandrel::runtime
