// Executors and queues: where work runs.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/cancel_handle.h"
#include "runtime/clock.h"

namespace pandrel::runtime {

using Work = std::function<void()>;

// Something that runs work, later, on some thread. post() is safe from any thread and never blocks
// on the work itself.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(Work work) = 0;
};

// A serial executor with delayed work: one item at a time, in the order posted; delayed items join
// the queue when the queue's clock reaches their time. The main queue and every serial queue of the
// program are Queues, so logic takes a Queue& and tests hand it a ManualQueue in virtual time.
// Every member is safe from any thread. Work runs without task-local values (spawn() onto a queue
// carries them). Work that finishes elsewhere comes back with async() and checks its own stop token
// or generation first, so results for a request that was reset or replaced are dropped.
class Queue : public Executor {
 public:
  // Queues `work`; the handle cancels it until it starts.
  virtual CancelHandle async(Work work) = 0;
  // Queues `work` once `delay` has passed on the queue's clock; the handle cancels it until it starts
  // (the timer is dropped at once).
  virtual CancelHandle after(Duration delay, Work work) = 0;
  // Whether the calling thread is running this queue's work right now.
  virtual bool isCurrent() const = 0;
  virtual Clock& clock() const = 0;
  virtual const std::string& label() const = 0;

  void post(Work work) override { async(std::move(work)); }

  // Runs `fn` on the queue and waits for it; returns its value or rethrows its exception. On the
  // queue's own thread it runs `fn` at once (no deadlock).
  template <typename F>
  auto sync(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      std::exception_ptr error;
      runAndWait([&] {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
      });
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<R> result;
      std::exception_ptr error;
      runAndWait([&] {
        try {
          result.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
      });
      if (error) std::rethrow_exception(error);
      return std::move(*result);
    }
  }

 protected:
  // Runs `work` (which does not throw) on the queue and returns when it has run.
  virtual void runAndWait(const std::function<void()>& work) = 0;
  // Posts `work` with async() and blocks the calling thread until it has run; for runAndWait.
  void postAndWait(const std::function<void()>& work);
};

namespace detail {
// The queue whose work the calling thread is running (set by the queues while they run an item).
const Queue* currentQueue();
class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(const Queue* queue);
  ~CurrentQueueScope();
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

 private:
  const Queue* previous_;
};
// Runs a work item, reporting an escaping exception on standard error instead of ending the process.
void runWorkItem(const Work& work, const char* where) noexcept;
}  // namespace detail

}  // namespace pandrel::runtime
