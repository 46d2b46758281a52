#pragma once

// DeviceFetchRequest: one call of the device service bounded by a deadline. The operation runs as a
// task on the pool, a timer waits on the main queue's clock (continuous time: it keeps counting
// while the machine sleeps), and whichever ends first decides what the waiting caller gets: the
// operation's value, the operation's error unchanged, DeviceFetchFailure::timedOut at the
// deadline, or runtime::CancellationError when the request or the waiting task was cancelled. The
// caller is resumed exactly once; what the losing side produces later is dropped, and the losing
// side is cancelled (an operation in flight sees its stop token triggered, so its transfer ends).
//
// Threads. The request's state belongs to the main queue: cancel(), finish() and isCancelled() are
// for the main queue only, and the operation's and the timer's outcomes are delivered there.
// value() is the awaiting task's call: it blocks a worker thread and must never run on the main
// queue (it would wait for itself; it throws std::logic_error there).
//
// Ownership. Create with create() and hold the pointer (the device list keeps its request in flight);
// the operation task and the timer reach the request only weakly, so a released request resolves
// nothing. A request serves one call of value(); once cancelled, every later call of value() throws
// the cancellation error at once without running anything.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "runtime/cancel_handle.h"
#include "runtime/clock.h"
#include "runtime/continuation.h"
#include "runtime/main_queue.h"
#include "runtime/outcome.h"
#include "runtime/queue.h"
#include "runtime/task.h"
#include "runtime/thread_pool.h"

namespace pandrel::account {

// The deadline of a device fetch passed first. No text of its own: the device list words it.
struct DeviceFetchFailure {
  enum class Kind { timedOut };
  Kind kind = Kind::timedOut;

  static DeviceFetchFailure timedOut() { return DeviceFetchFailure{}; }
  friend bool operator==(const DeviceFetchFailure&, const DeviceFetchFailure&) = default;
};

template <typename T>
class DeviceFetchRequest : public std::enable_shared_from_this<DeviceFetchRequest<T>> {
 public:
  // Runs on a pool thread; honours `stop` (triggered when the request finishes first).
  using Operation = std::function<T(std::stop_token stop)>;
  using Result = runtime::Outcome<T, std::exception_ptr>;

  // `mainQueue` holds the request's state and its timer; `executor` runs the operation.
  static std::shared_ptr<DeviceFetchRequest> create(std::shared_ptr<runtime::Queue> mainQueue = runtime::mainQueuePtr(),
                                                    runtime::Executor& executor = runtime::ThreadPool::shared()) {
    return std::shared_ptr<DeviceFetchRequest>(new DeviceFetchRequest(std::move(mainQueue), executor));
  }

  // Runs `operation` against a deadline `timeout` from now and blocks until the first outcome;
  // returns the value or throws the error (DeviceFetchFailure, runtime::CancellationError or the
  // operation's own). A trigger of `stop` (the awaiting task's cancellation) cancels the request
  // through the main queue. Not on the main queue.
  T value(runtime::Duration timeout, Operation operation, std::stop_token stop = {}) {
    if (main_->isCurrent()) throw std::logic_error("DeviceFetchRequest::value blocks; call it from a task");
    auto self = this->shared_from_this();  // the caller may drop its reference while waiting
    std::weak_ptr<DeviceFetchRequest> weak = self;
    // The cancellation handler only schedules cancel() on the main queue; it touches nothing itself.
    std::stop_callback onStop(stop, [weak, main = main_] {
      main->async([weak] {
        if (auto request = weak.lock()) request->cancel();
      });
    });
    if (stop.stop_requested()) throw runtime::CancellationError();

    auto resumed = std::make_shared<Handover>();
    const bool waiting = main_->sync([&] {
      if (isCancelled_) return false;
      continuation_ = runtime::Continuation<Result>([resumed](Result result) { resumed->put(std::move(result)); });
      operationTask_ = runtime::spawn(executor_, [weak, main = main_, operation = std::move(operation)](
                                                     std::stop_token own) { runOperation(weak, *main, operation, own); })
                           .handle();
      deadlineTask_ = main_->after(timeout, [weak] {
        if (auto request = weak.lock()) request->finish(Result::failure(std::make_exception_ptr(DeviceFetchFailure::timedOut())));
      });
      return true;
    });
    if (!waiting) throw runtime::CancellationError();

    Result result = resumed->take();
    if (result.isFailure()) std::rethrow_exception(result.error());
    return std::move(result).value();
  }

  // Main queue: marks the request cancelled for good and finishes it with the cancellation error.
  void cancel() {
    isCancelled_ = true;
    finish(cancellation());
  }

  // Main queue: resumes the waiting caller with `result` unless an earlier finish already did (then
  // `result` is dropped). Cancels the operation task and the timer.
  void finish(Result result) {
    if (!continuation_.valid()) return;
    runtime::Continuation<Result> continuation = std::exchange(continuation_, runtime::Continuation<Result>());
    std::exchange(operationTask_, runtime::TaskHandle()).cancel();
    std::exchange(deadlineTask_, runtime::CancelHandle()).cancel();
    continuation.resume(std::move(result));
  }

  // Main queue.
  bool isCancelled() const { return isCancelled_; }
  bool isWaiting() const { return continuation_.valid(); }

 private:
  // Hands the outcome to the waiting thread, which moves it out: the outcome (and an error in it)
  // is released by the waiter, never by the thread that finished the request.
  struct Handover {
    std::mutex mutex;
    std::condition_variable resumed;
    std::optional<Result> result;

    void put(Result value) {
      std::lock_guard lock(mutex);
      result.emplace(std::move(value));
      resumed.notify_all();
    }
    Result take() {
      std::unique_lock lock(mutex);
      resumed.wait(lock, [&] { return result.has_value(); });
      Result value = std::move(*result);
      result.reset();
      return value;
    }
  };

  DeviceFetchRequest(std::shared_ptr<runtime::Queue> mainQueue, runtime::Executor& executor)
      : main_(std::move(mainQueue)), executor_(executor) {}

  static Result cancellation() { return Result::failure(std::make_exception_ptr(runtime::CancellationError())); }

  // The operation task's body (a pool thread): runs the operation unless already cancelled and
  // hands the outcome to the main queue, where a value that arrives after the task was cancelled
  // turns into the cancellation error.
  static void runOperation(const std::weak_ptr<DeviceFetchRequest>& weak, runtime::Queue& main,
                           const Operation& operation, std::stop_token own) {
    std::optional<Result> outcome;
    if (own.stop_requested()) {
      outcome = cancellation();
    } else {
      try {
        outcome = Result::success(operation(own));
      } catch (...) {
        outcome = Result::failure(std::current_exception());
      }
    }
    main.async([weak, own, outcome = std::move(outcome)]() mutable {
      auto request = weak.lock();
      if (!request) return;
      if (outcome->isSuccess() && own.stop_requested()) outcome = cancellation();
      request->finish(std::move(*outcome));
    });
  }

  const std::shared_ptr<runtime::Queue> main_;
  runtime::Executor& executor_;

  // Main queue only.
  bool isCancelled_ = false;
  runtime::Continuation<Result> continuation_;  // valid while a caller waits
  runtime::TaskHandle operationTask_;
  runtime::CancelHandle deadlineTask_;
};

}  // namespace pandrel::account
