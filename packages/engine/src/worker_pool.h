// A bounded pool of worker threads that one engine operation owns for its duration.
//
// The engine's operations run on the caller's thread; an operation may hand independent pieces of its
// work (reading another database, compressing and sealing a batch) to a pool it creates, and joins
// the pool before it returns. Tasks run in submission order as workers come free. A pool of zero
// workers runs each task on the submitting thread, inside `submit`, so one code path serves a machine
// with a single usable core.
//
// Only the owning thread submits. A task must not wait for a task submitted after it (the pool could
// be full of waiters); waiting for one submitted before it is safe, since tasks start in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace engine {

// The cores this process may run on (its CPU affinity), at least 1.
std::size_t usable_cores();

class WorkerPool {
 public:
  // Starts `workers` threads (0: tasks run in `submit`).
  explicit WorkerPool(std::size_t workers);
  // Runs what is still queued, then joins every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t workers() const { return threads_.size(); }

  // Queues `task`; its result, or the exception it threw, comes back through the future. The future
  // does not wait in its destructor: the caller waits for every task whose inputs it owns.
  template <typename F>
  std::future<std::invoke_result_t<F>> submit(F task) {
    using R = std::invoke_result_t<F>;
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(task));
    std::future<R> result = packaged->get_future();
    if (threads_.empty()) {
      (*packaged)();
    } else {
      enqueue([packaged] { (*packaged)(); });
    }
    return result;
  }

 private:
  void enqueue(std::function<void()> job);
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace engine
