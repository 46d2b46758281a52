/*
 * Runs work items one at a time, in order, on threads borrowed from a pool. Callers push items
 * under a mutex, and a push into an idle queue posts a drain job, which pops and runs items until
 * none are left. Keeping a single drain job at a time is what gives the serial order. Delayed work
 * waits with the clock and joins the same path when due. The mutex, items and flags live in a
 * shared state that drain jobs hold strongly and timers weakly.
 */
#include "runtime/serial_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace pandrel::runtime {

struct SerialQueue::State : std::enable_shared_from_this<SerialQueue::State> {
  struct Item {
    CancelHandle handle;
    Work work;
  };

  std::string label;
  std::shared_ptr<Clock> clock;
  Executor* pool = nullptr;
  const Queue* owner = nullptr;

  std::mutex mutex;
  std::condition_variable idle;
  std::deque<Item> items;
  std::vector<CancelHandle> timers;  // delayed work not yet due
  bool draining = false;             // a drain job is posted or running
  bool closed = false;

  void enqueue(Item item) {
    bool startDrain = false;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      items.push_back(std::move(item));
      if (!draining) {
        draining = true;
        startDrain = true;
      }
    }
    // Posted outside the lock, so an executor that ran the job at once would not lock the mutex
    // twice.
    if (startDrain) pool->post([self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    detail::CurrentQueueScope scope(owner);
    // Run a bounded batch, then hand the thread back to the pool and continue in a new job, so one
    // busy queue cannot hold a worker forever.
    for (int ran = 0; ran < 64; ++ran) {
      Item item;
      {
        std::lock_guard lock(mutex);
        if (items.empty()) {
          draining = false;
          idle.notify_all();
          return;
        }
        item = std::move(items.front());
        items.pop_front();
      }
      // Runs without the lock, so the work itself may queue more items here.
      if (!item.handle.isCancelled()) detail::runWorkItem(item.work, label.c_str());
    }
    // draining stays true across the hand-over, so no enqueue posts a second job. With 100 items
    // queued, this job runs 64 and the next one 36.
    pool->post([self = shared_from_this()] { self->drain(); });
  }
};

SerialQueue::SerialQueue(std::string label, std::shared_ptr<Clock> clock, Executor& pool)
    : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  state_->clock = std::move(clock);
  state_->pool = &pool;
  state_->owner = this;
}

SerialQueue::~SerialQueue() {
  std::vector<CancelHandle> timers;
  {
    std::lock_guard lock(state_->mutex);
    timers.swap(state_->timers);
  }
  for (auto& timer : timers) timer.cancel();
  std::unique_lock lock(state_->mutex);
  // Called from the queue's own work, the wait would never end: the drain that must clear draining
  // is the one running this.
  if (!isCurrent()) state_->idle.wait(lock, [&] { return !state_->draining; });
  state_->closed = true;
  state_->owner = nullptr;
}

CancelHandle SerialQueue::async(Work work) {
  CancelHandle handle = CancelHandle::make();
  state_->enqueue({handle, std::move(work)});
  return handle;
}

CancelHandle SerialQueue::after(Duration delay, Work work) {
  CancelHandle handle = CancelHandle::make();
  // A weak pointer, so a pending timer does not keep the state alive once the queue is gone.
  std::weak_ptr<State> weak = state_;
  CancelHandle timer = state_->clock->schedule(state_->clock->now() + delay,
                                               [weak, handle, work = std::move(work)]() mutable {
    auto state = weak.lock();
    if (!state || handle.isCancelled()) return;
    {
      std::lock_guard lock(state->mutex);
      std::erase_if(state->timers, [&](const CancelHandle& h) { return h.state() == handle.state(); });
    }
    state->enqueue({handle, std::move(work)});
  });
  {
    std::lock_guard lock(state_->mutex);
    // Keep the list short: forget handles of timers that were cancelled meanwhile.
    std::erase_if(state_->timers, [](const CancelHandle& h) { return h.isCancelled(); });
    state_->timers.push_back(handle);
  }
  handle.setOnCancel([timer] { timer.cancel(); });
  return handle;
}

bool SerialQueue::isCurrent() const { return detail::currentQueue() == this; }

Clock& SerialQueue::clock() const { return *state_->clock; }

const std::string& SerialQueue::label() const { return state_->label; }

void SerialQueue::runAndWait(const std::function<void()>& work) {
  // Waiting for the queue from its own work would deadlock, so the work runs inline.
  if (isCurrent()) {
    work();
    return;
  }
  postAndWait(work);
}

}  // namespace pandrel::runtime
