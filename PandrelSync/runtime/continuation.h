// One-shot hand-over of a value between threads: the blocking replacement of a suspended waiter.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace pandrel::runtime {

// A cell that is set once and read by waiters. Copies share the cell. Safe from any thread.
template <typename V>
class OneShot {
 public:
  OneShot() : state_(std::make_shared<State>()) {}

  // Stores the value; returns false (and drops `value`) when the cell was already set.
  bool set(V value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->value) return false;
    state_->value.emplace(std::move(value));
    state_->cv.notify_all();
    return true;
  }
  bool isSet() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }
  // Blocks until the cell is set, then returns a copy of the value.
  V wait() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->value.has_value(); });
    return *state_->value;
  }
  // Blocks until the cell is set (its value) or `stop` is triggered (nullopt).
  std::optional<V> wait(std::stop_token stop) const {
    bool stopped = false;
    std::stop_callback onStop(stop, [&] {
      std::lock_guard lock(state_->mutex);
      stopped = true;
      state_->cv.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->value.has_value() || stopped; });
    return state_->value;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<V> value;
  };
  std::shared_ptr<State> state_;
};

// The resumption of a waiter: resume() delivers a value to whoever waits, once. Later calls do
// nothing and return false. Copies share the once-only switch. Safe from any thread; the resume
// function runs on the thread that calls resume().
template <typename V>
class Continuation {
 public:
  Continuation() = default;
  explicit Continuation(std::function<void(V)> resume) : state_(std::make_shared<State>()) {
    state_->fn = std::move(resume);
  }

  bool resume(V value) const {
    if (!state_) return false;
    std::function<void(V)> fn;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->fn) return false;
      fn = std::move(state_->fn);
      state_->fn = nullptr;
    }
    fn(std::move(value));
    return true;
  }
  bool isResumed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->fn;
  }
  bool valid() const { return static_cast<bool>(state_); }

 private:
  struct State {
    std::function<void(V)> fn;
    std::mutex mutex;
  };
  std::shared_ptr<State> state_;
};

// Blocks the calling thread until the continuation handed to `body` is resumed, and returns the
// value. While waiting, a trigger of `stop` runs `onCancel` once (on the thread that triggers it,
// or at once when `stop` was already triggered); `onCancel` is expected to resume the continuation
// (for instance with a cancellation outcome), since the wait itself only ends on resume.
template <typename V, typename Body>
V withContinuation(Body&& body, std::stop_token stop = {}, std::function<void()> onCancel = {}) {
  OneShot<V> cell;
  Continuation<V> continuation([cell](V value) { cell.set(std::move(value)); });
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (onCancel) onStop.emplace(stop, std::move(onCancel));
  std::forward<Body>(body)(continuation);
  V value = cell.wait();
  return value;
}

}  // namespace pandrel::runtime
