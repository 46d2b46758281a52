// Waiting for an operation that may never answer in time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "runtime/clock.h"
#include "runtime/continuation.h"
#include "runtime/outcome.h"
#include "runtime/task.h"
#include "runtime/thread_pool.h"

namespace pandrel {

// Races an operation against a deadline on the continuous clock and delivers exactly one outcome to
// exactly one waiter: the operation's, if it finishes first; the time-out outcome, if the deadline
// passes first; or whatever the caller finishes the request with (a cancellation, say). Later
// outcomes are dropped; the timer and the attached operation are cancelled when the request
// finishes, whoever finished it.
//
// Create it with create() and share the pointer: the deadline timer (a task on `executor` that
// sleeps on `clock`) holds the request until it ends. Every member is safe from any thread; finish()
// may race from the operation, the timer and the waiter's cancellation, and the first call wins.
// The waiter is resumed and tasks are cancelled only after the request's lock is released, so a
// resumed waiter or a cancelled task may call back into the request.
template <typename T, typename E>
class DeadlineBoundedRequest : public std::enable_shared_from_this<DeadlineBoundedRequest<T, E>> {
 public:
  using Result = runtime::Outcome<T, E>;
  using Waiter = runtime::Continuation<Result>;

  // `timedOut` makes the outcome delivered when the deadline passes; it may run on any thread.
  static std::shared_ptr<DeadlineBoundedRequest> create(std::function<Result()> timedOut,
                                                        std::shared_ptr<runtime::Clock> clock = runtime::Clock::system(),
                                                        runtime::Executor& executor = runtime::ThreadPool::shared()) {
    return std::shared_ptr<DeadlineBoundedRequest>(
        new DeadlineBoundedRequest(std::move(timedOut), std::move(clock), executor));
  }

  // Registers the waiter; call once per request. If the request already finished, the waiter is
  // resumed at once with the stored outcome and the deadline is ignored; otherwise a given deadline
  // arms the timer (without one, only finish() ends the wait).
  void registerWaiter(Waiter waiter, std::optional<runtime::Instant> deadline) {
    std::optional<Result> already;
    {
      std::lock_guard lock(mutex_);
      if (outcome_) {
        already = outcome_;
      } else {
        waiter_ = waiter;
      }
    }
    if (already) {
      waiter.resume(std::move(*already));
      return;
    }
    if (deadline) arm(*deadline);
  }

  // Starts, or restarts, the deadline timer. A deadline not later than now finishes the request with
  // the time-out outcome at once. A replaced timer is cancelled.
  void arm(runtime::Instant deadline) {
    if (deadline <= clock_->now()) {
      finish(timedOut_());
      return;
    }
    auto self = this->shared_from_this();
    runtime::TaskHandle timer = runtime::spawn(executor_, [self, deadline](std::stop_token stop) {
      if (!self->clock_->waitUntil(deadline, stop)) return;  // cancelled: deliver nothing
      if (stop.stop_requested() || self->isFinished()) return;
      self->finish(self->timedOut_());
    }).handle();
    runtime::TaskHandle takenOut;
    {
      std::lock_guard lock(mutex_);
      if (!outcome_) {
        takenOut = std::exchange(timer_, timer);
      } else {
        takenOut = timer;
      }
    }
    takenOut.cancel();
  }

  // Attaches the task doing the work, so that it is cancelled when the request finishes. A handle
  // attached earlier is dropped without being cancelled; after the request finished, the given task
  // is cancelled at once.
  void attach(runtime::TaskHandle operation) {
    {
      std::lock_guard lock(mutex_);
      if (!outcome_) {
        operation_ = std::move(operation);
        return;
      }
    }
    operation.cancel();
  }

  // Delivers `outcome` if the request has not finished yet; otherwise does nothing.
  void finish(Result outcome) {
    Waiter waiter;
    runtime::TaskHandle timer;
    runtime::TaskHandle operation;
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_ = outcome;
      waiter = std::exchange(waiter_, Waiter());
      timer = std::exchange(timer_, runtime::TaskHandle());
      operation = std::exchange(operation_, runtime::TaskHandle());
    }
    timer.cancel();
    operation.cancel();
    if (waiter.valid()) waiter.resume(std::move(outcome));
  }

  bool isFinished() const {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
  }

  // The blocking form of a waiter: registers one with `deadline`, runs `start` (which hands the work
  // off and must not block on it), and waits for the outcome. When `stop` is triggered first, the
  // request is finished with `cancelled()`.
  Result wait(std::optional<runtime::Instant> deadline, std::stop_token stop, std::function<Result()> cancelled,
              const std::function<void()>& start = {}) {
    auto self = this->shared_from_this();
    return runtime::withContinuation<Result>(
        [&](Waiter waiter) {
          registerWaiter(std::move(waiter), deadline);
          if (start) start();
        },
        std::move(stop), [self, cancelled = std::move(cancelled)] { self->finish(cancelled()); });
  }

 private:
  DeadlineBoundedRequest(std::function<Result()> timedOut, std::shared_ptr<runtime::Clock> clock,
                         runtime::Executor& executor)
      : timedOut_(std::move(timedOut)), clock_(std::move(clock)), executor_(executor) {}

  const std::function<Result()> timedOut_;
  const std::shared_ptr<runtime::Clock> clock_;
  runtime::Executor& executor_;

  mutable std::mutex mutex_;  // guards everything below
  Waiter waiter_;
  std::optional<Result> outcome_;
  runtime::TaskHandle timer_;
  runtime::TaskHandle operation_;
};

}  // namespace pandrel
