// The handle that keeps a subscription alive.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pandrel::runtime {

// Owns one subscription (to a notification, an observable value, a derived stream). cancel() or
// destruction ends it: after cancel() returns, the subscriber's function is not running on any other
// thread and will not be called again (cancelling from inside that function is allowed). Move-only.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~Subscription() { cancel(); }
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void cancel() {
    if (auto fn = std::exchange(cancel_, nullptr)) fn();
  }
  bool active() const { return static_cast<bool>(cancel_); }

  // Keeps the subscription in `bag` (a list owned by the subscriber, ended with it).
  void store(std::vector<Subscription>& bag) && { bag.push_back(std::move(*this)); }

 private:
  std::function<void()> cancel_;
};

namespace detail {

// One subscriber's function with the guarantees Subscription documents: deliveries to one
// subscriber never overlap, and none starts or runs after cancel() returned (except on the thread
// that cancels from inside a delivery).
template <typename T>
class SinkSlot {
 public:
  explicit SinkSlot(std::function<void(const T&)> fn) : fn_(std::move(fn)) {}

  void deliver(const T& value) {
    std::lock_guard lock(mutex_);
    if (fn_) {
      auto fn = fn_;  // a copy: cancel() from inside the call clears fn_
      fn(value);
    }
  }
  void cancel() {
    std::function<void(const T&)> dropped;
    std::lock_guard lock(mutex_);
    dropped = std::move(fn_);
    fn_ = nullptr;
  }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return !fn_;
  }

 private:
  std::recursive_mutex mutex_;
  std::function<void(const T&)> fn_;
};

}  // namespace detail

}  // namespace pandrel::runtime
