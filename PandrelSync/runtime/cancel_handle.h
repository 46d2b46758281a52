// A shared "cancel this" switch for timers and queued work.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace pandrel::runtime {

// The handle of a timer, a delayed work item or a queued work item. Copies share one switch.
// cancel() flips it once and for all; work that has not started yet will not run. Work already
// running is not interrupted (it may look at isCancelled()). Dropping the handle does not cancel.
// Safe to use from any thread. A default-constructed handle controls nothing.
class CancelHandle {
 public:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::function<void()> onCancel;  // run once, outside the lock, by the first cancel()
  };

  CancelHandle() = default;
  explicit CancelHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static CancelHandle make() { return CancelHandle(std::make_shared<State>()); }

  void cancel() const {
    if (!state_) return;
    std::function<void()> action;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled.exchange(true)) return;
      action = std::move(state_->onCancel);
      state_->onCancel = nullptr;
    }
    if (action) action();
  }
  bool isCancelled() const { return state_ && state_->cancelled.load(); }
  bool valid() const { return static_cast<bool>(state_); }

  // Runs `action` when the handle is cancelled (at once when it already is). Replaces an earlier one.
  void setOnCancel(std::function<void()> action) const {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->cancelled.load()) {
        state_->onCancel = std::move(action);
        return;
      }
    }
    if (action) action();
  }

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pandrel::runtime
