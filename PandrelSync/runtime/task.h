// Tasks: work on the pool (or a queue) with its own cancellation and the caller's task context.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "runtime/clock.h"
#include "runtime/queue.h"
#include "runtime/task_context.h"
#include "runtime/thread_pool.h"

namespace pandrel::runtime {

namespace detail {

// What every task shares with its handles: the stop source and completion.
struct TaskCore {
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr error;

  void markDone(std::exception_ptr e) {
    std::lock_guard lock(mutex);
    error = std::move(e);
    done = true;
    finished.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
  }
  bool wait(std::stop_token token) {
    bool stopped = false;  // guarded by mutex
    std::stop_callback onStop(token, [&] {
      std::lock_guard lock(mutex);
      stopped = true;
      finished.notify_all();
    });
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done || stopped; });
    return done;
  }
};

// The task the calling thread is running, if any.
TaskCore* currentTask();
class CurrentTaskScope {
 public:
  explicit CurrentTaskScope(TaskCore* task);
  ~CurrentTaskScope();
  CurrentTaskScope(const CurrentTaskScope&) = delete;
  CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

 private:
  TaskCore* previous_;
};

}  // namespace detail

// Questions a running task asks about itself (outside a task: never cancelled).
namespace this_task {
// The stop token of the task the calling thread runs, or a token that never stops.
std::stop_token stopToken();
bool isCancelled();
// Throws CancellationError when the current task was cancelled.
void checkCancellation();
}  // namespace this_task

// The handle of a task, result ignored: cancel it, see whether it ended, wait for it. Copies share
// the task. Dropping every handle neither cancels nor stops the task. Safe from any thread.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

  // Requests the task's stop token (sleeps and waits on it return; the body decides when to stop).
  void cancel() const {
    if (core_) core_->stop.request_stop();
  }
  bool isCancelled() const { return core_ && core_->stop.stop_requested(); }
  bool isFinished() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->done;
  }
  // Waits until the body returned or threw.
  void wait() const {
    if (core_) core_->wait();
  }
  // As wait(), but gives up when `stop` is triggered; returns whether the task finished.
  bool wait(std::stop_token stop) const { return !core_ || core_->wait(stop); }
  std::stop_token stopToken() const { return core_ ? core_->stop.get_token() : std::stop_token(); }
  bool valid() const { return static_cast<bool>(core_); }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

// A task with a result of type T (void allowed).
template <typename T>
class Task {
 public:
  Task() = default;

  // Waits for the task; returns its value or rethrows its exception. Call once (the value moves out).
  T get() {
    state_->wait();
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }
  void cancel() const { handle().cancel(); }
  bool isCancelled() const { return handle().isCancelled(); }
  bool isFinished() const { return handle().isFinished(); }
  void wait() const { handle().wait(); }
  TaskHandle handle() const { return TaskHandle(state_); }

  struct State : detail::TaskCore {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  };
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

namespace detail {

template <typename F>
auto invokeTaskBody(F& body, std::stop_token token) {
  if constexpr (std::is_invocable_v<F&, std::stop_token>) {
    return body(token);
  } else {
    return body();
  }
}

template <typename F>
using TaskResult = decltype(invokeTaskBody(std::declval<F&>(), std::stop_token()));

template <typename F>
Task<TaskResult<F>> startTask(Executor& executor, TaskContext context, F&& body) {
  using R = TaskResult<F>;
  auto state = std::make_shared<typename Task<R>::State>();
  executor.post([state, context = std::move(context), body = std::forward<F>(body)]() mutable {
    TaskContextScope contextScope(context);
    CurrentTaskScope taskScope(state.get());
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        invokeTaskBody(body, state->stop.get_token());
      } else {
        state->value.emplace(invokeTaskBody(body, state->stop.get_token()));
      }
    } catch (...) {
      error = std::current_exception();
    }
    state->markDone(std::move(error));
  });
  return Task<R>(state);
}

}  // namespace detail

// Starts `body` on `executor` (default: the shared pool) as a new task that inherits the caller's
// task context but not its cancellation. `body` takes a std::stop_token (its own) or nothing; its
// return value or exception is kept for Task::get().
template <typename F>
auto spawn(Executor& executor, F&& body) {
  return detail::startTask(executor, TaskContext::current(), std::forward<F>(body));
}
template <typename F>
auto spawn(F&& body) {
  return spawn(ThreadPool::shared(), std::forward<F>(body));
}

// As spawn(), but the task starts with no task-local values.
template <typename F>
auto detached(Executor& executor, F&& body) {
  return detail::startTask(executor, TaskContext(), std::forward<F>(body));
}
template <typename F>
auto detached(F&& body) {
  return detached(ThreadPool::shared(), std::forward<F>(body));
}

}  // namespace pandrel::runtime
