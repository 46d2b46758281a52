/*
 * Holds posted work in a list until a driving thread takes it out. async() appends directly,
 * after() goes through a clock timer that appends when it fires, and runNext() pops one item for
 * both the clock's settle hook and runUntilIdle(). mutex_ guards the list and is free while work
 * runs, so items can post more; running_ is held for the whole item and keeps a second thread from
 * running another.
 */
#include "runtime/manual_queue.h"

namespace pandrel::runtime {

ManualQueue::ManualQueue(std::shared_ptr<VirtualClock> clock, std::string label)
    : clock_(std::move(clock)), label_(std::move(label)), alive_(std::make_shared<bool>(true)) {
  hook_ = clock_->addSettleHook([this] { return drainReady(); });
}

ManualQueue::~ManualQueue() { clock_->removeSettleHook(hook_); }

CancelHandle ManualQueue::async(Work work) {
  CancelHandle handle = CancelHandle::make();
  std::lock_guard lock(mutex_);
  items_.push_back({handle, std::move(work)});
  posted_.notify_all();
  return handle;
}

CancelHandle ManualQueue::after(Duration delay, Work work) {
  CancelHandle handle = CancelHandle::make();
  std::weak_ptr<bool> alive = alive_;
  CancelHandle timer = clock_->schedule(clock_->now() + delay, [this, alive, handle, work = std::move(work)]() mutable {
    if (alive.expired() || handle.isCancelled()) return;
    std::lock_guard lock(mutex_);
    items_.push_back({handle, std::move(work)});
    posted_.notify_all();
  });
  // The caller's handle, not the timer's, travels with the work: before the deadline a cancel
  // drops the timer, afterwards runNext() sees the same flag.
  handle.setOnCancel([timer] { timer.cancel(); });
  return handle;
}

bool ManualQueue::isCurrent() const { return detail::currentQueue() == this; }

Clock& ManualQueue::clock() const { return *clock_; }

const std::string& ManualQueue::label() const { return label_; }

bool ManualQueue::runNext() {
  std::lock_guard running(running_);
  Item item;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return false;
    item = std::move(items_.front());
    items_.pop_front();
  }
  if (!item.handle.isCancelled()) {
    detail::CurrentQueueScope scope(this);
    detail::runWorkItem(item.work, label_.c_str());
  }
  ++ran_;
  return true;
}

bool ManualQueue::drainReady() {
  {
    std::lock_guard lock(mutex_);
    // An item that settles the clock comes back here during the drain; reporting no work lets that
    // inner settle() finish.
    if (draining_) return false;
    draining_ = true;
  }
  bool ran = false;
  while (runNext()) ran = true;
  std::lock_guard lock(mutex_);
  draining_ = false;
  return ran;
}

std::size_t ManualQueue::runUntilIdle() {
  if (isCurrent()) return 0;
  const std::size_t before = ran_.load();
  do {
    while (runNext()) {
    }
    // Fires due timers and settles every manual queue on the clock, this one included.
    if (!clock_->isAdvancing()) clock_->advance(Duration::zero());
  } while (readyCount() > 0);
  return ran_.load() - before;
}

std::size_t ManualQueue::readyCount() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool ManualQueue::waitAndRun(std::chrono::milliseconds safety) {
  {
    std::unique_lock lock(mutex_);
    if (!posted_.wait_for(lock, safety, [&] { return !items_.empty(); })) return false;
  }
  runUntilIdle();
  return true;
}

void ManualQueue::runAndWait(const std::function<void()>& work) {
  if (isCurrent()) {
    work();
    return;
  }
  // If no item is running, run inline on this thread, as the queue would.
  std::unique_lock running(running_, std::try_to_lock);
  // An inline call goes ahead of items still waiting in the list. If another thread is running an
  // item, the work is posted instead and this thread waits for it.
  if (running.owns_lock()) {
    detail::CurrentQueueScope scope(this);
    work();
    return;
  }
  postAndWait(work);
}

}  // namespace pandrel::runtime
