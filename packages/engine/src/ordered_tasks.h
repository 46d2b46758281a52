// Items of work made on a pool's workers and by their taker, and taken back in order.
//
// Items 0..count-1 are claimed in order: by a worker, or by the taker itself when the item it wants has
// not been taken up by anyone, so the taker never sits idle while its item waits behind other tasks of
// the pool. No item is claimed more than `ahead` places past the next one to be taken, so what waits to
// be taken stays small. When the object goes (the taker leaving early on an error or a cancellation),
// items not yet claimed are dropped and those being made are waited for: they may read what the taker
// owns; a long item can look at `stopping()` to end early. With a pool of no workers the taker makes
// every item itself, in `take`.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "worker_pool.h"

namespace engine {

template <typename R>
class OrderedTasks {
 public:
  OrderedTasks(WorkerPool& pool, std::size_t count, std::size_t ahead, std::function<R(std::size_t)> make)
      : make_(std::move(make)), slots_(count), ahead_(ahead < 1 ? 1 : ahead) {
    for (std::size_t i = 0; i < std::min(pool.workers(), count); i++) {
      helpers_.push_back(pool.submit([this] {
        std::unique_lock lock(mutex_);
        while (true) {
          changed_.wait(lock, [&] { return stopping() || next_ >= slots_.size() || claimable(); });
          if (stopping() || next_ >= slots_.size()) return;
          make_claimed(lock);
        }
      }));
    }
  }

  ~OrderedTasks() {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true, std::memory_order_relaxed);
    }
    changed_.notify_all();
    for (auto& helper : helpers_) helper.wait();
  }

  OrderedTasks(const OrderedTasks&) = delete;
  OrderedTasks& operator=(const OrderedTasks&) = delete;

  std::size_t size() const { return slots_.size(); }

  // True once the taker has left: what is being made will not be taken.
  bool stopping() const { return stop_.load(std::memory_order_relaxed); }

  // Item `i`, the next in order, once made; an exception its making threw is thrown here.
  R take(std::size_t i) {
    std::unique_lock lock(mutex_);
    while (!slots_[i].done) {
      if (claimable()) make_claimed(lock);
      else changed_.wait(lock);
    }
    Slot& slot = slots_[i];
    taken_ = i + 1;
    std::exception_ptr failure = slot.failure;
    std::optional<R> result = std::move(slot.result);
    slot.result.reset();
    lock.unlock();
    changed_.notify_all();  // the window moved on
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

 private:
  struct Slot {
    std::optional<R> result;
    std::exception_ptr failure;
    bool done = false;
  };

  bool claimable() const { return next_ < slots_.size() && next_ < taken_ + ahead_; }

  // Claims the next item and makes it with the lock released. Called with the lock held.
  void make_claimed(std::unique_lock<std::mutex>& lock) {
    const std::size_t i = next_++;
    lock.unlock();
    std::optional<R> result;
    std::exception_ptr failure;
    try {
      result.emplace(make_(i));
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    slots_[i].result = std::move(result);
    slots_[i].failure = failure;
    slots_[i].done = true;
    changed_.notify_all();
  }

  std::function<R(std::size_t)> make_;
  std::vector<Slot> slots_;
  const std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;   // the next item to claim
  std::size_t taken_ = 0;  // items taken
  std::atomic<bool> stop_{false};
  std::vector<std::future<void>> helpers_;
};

// Runs `work(first, last)` over [0, count) cut into at most `shares` runs of consecutive indices, on the
// pool's workers and the caller, and returns when every run is done.
template <typename Work>
void run_in_shares(WorkerPool& pool, std::size_t count, std::size_t shares, Work work) {
  shares = std::min(count, shares);
  if (shares == 0) return;
  const std::size_t share = (count + shares - 1) / shares;
  // Rounding the share up can leave the last runs with nothing (4 indices in 3 shares: 2, 2, 0).
  shares = (count + share - 1) / share;
  OrderedTasks<bool> runs(pool, shares, shares, [&](std::size_t s) {
    work(s * share, std::min((s + 1) * share, count));
    return true;
  });
  for (std::size_t s = 0; s < shares; s++) runs.take(s);
}

}  // namespace engine
