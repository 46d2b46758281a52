// A group of child tasks that fail together.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/outcome.h"
#include "runtime/task.h"

namespace pandrel::runtime {

// Child tasks on the pool that share one cancellation: the group's stop token, which the parent's
// token (by default the calling task's) also triggers. Children inherit the creator's task context.
//
// The first child that throws cancels all the others at once. next() hands out the children's
// results in the order they finish; when it reaches a child's exception it waits until every
// other child has ended (their results and errors are dropped) and rethrows that first exception.
// The destructor cancels what still runs and waits for it.
//
// One thread (the owner) calls add(), next(), waitAll(); cancelAll() and isCancelled() are safe
// from any thread. For TaskGroup<void> next() yields Unit.
template <typename T>
class TaskGroup {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;

  explicit TaskGroup(std::stop_token parent = this_task::stopToken(), Executor& executor = ThreadPool::shared())
      : shared_(std::make_shared<Shared>()),
        executor_(executor),
        parentLink_(std::move(parent), Canceller{shared_}) {}

  ~TaskGroup() {
    cancelAll();
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait(lock, [&] { return shared_->running == 0; });
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts a child. `child` takes a std::stop_token (the group's) or nothing and returns T.
  template <typename F>
  void add(F&& child) {
    {
      std::lock_guard lock(shared_->mutex);
      ++shared_->running;
    }
    auto shared = shared_;
    auto core = std::make_shared<detail::TaskCore>();
    core->stop = shared_->stop;  // a copy shares the group's stop state
    executor_.post([shared, core, context = TaskContext::current(), child = std::forward<F>(child)]() mutable {
                        TaskContextScope contextScope(context);
                        detail::CurrentTaskScope taskScope(core.get());
                        std::variant<Value, std::exception_ptr> result;
                        try {
                          if constexpr (std::is_void_v<T>) {
                            detail::invokeTaskBody(child, shared->stop.get_token());
                            result = Unit{};
                          } else {
                            result = detail::invokeTaskBody(child, shared->stop.get_token());
                          }
                        } catch (...) {
                          result = std::current_exception();
                        }
                        const bool failed = result.index() == 1;
                        {
                          // Recorded before the siblings are cancelled, so that their cancellation
                          // errors never pass for the first one.
                          std::lock_guard lock(shared->mutex);
                          if (failed && !shared->firstError) shared->firstError = std::get<1>(result);
                          shared->finished.push_back(std::move(result));
                          --shared->running;
                          shared->cv.notify_all();
                        }
                        if (failed) shared->stop.request_stop();  // cancel the siblings at once
                      });
  }

  // The next finished child's value, in finishing order; nullopt when no child is left. Rethrows
  // the group's first exception (after cancelling and waiting for the other children).
  std::optional<Value> next() {
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait(lock, [&] { return !shared_->finished.empty() || shared_->running == 0; });
    if (shared_->finished.empty()) return std::nullopt;
    auto result = std::move(shared_->finished.front());
    shared_->finished.pop_front();
    if (result.index() == 0) return std::get<0>(std::move(result));
    lock.unlock();
    cancelAll();
    lock.lock();
    shared_->cv.wait(lock, [&] { return shared_->running == 0; });
    shared_->finished.clear();
    std::exception_ptr error = shared_->firstError;
    lock.unlock();
    std::rethrow_exception(error);
  }

  // Waits for every child; rethrows the first exception (results are dropped).
  void waitAll() {
    while (next()) {
    }
  }

  void cancelAll() { shared_->stop.request_stop(); }
  bool isCancelled() const { return shared_->stop.stop_requested(); }
  std::stop_token stopToken() const { return shared_->stop.get_token(); }

 private:
  struct Shared {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::variant<Value, std::exception_ptr>> finished;
    std::exception_ptr firstError;
    std::size_t running = 0;
  };
  struct Canceller {
    std::shared_ptr<Shared> shared;
    void operator()() const { shared->stop.request_stop(); }
  };

  std::shared_ptr<Shared> shared_;
  Executor& executor_;
  std::stop_callback<Canceller> parentLink_;
};

}  // namespace pandrel::runtime
