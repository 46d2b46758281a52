/*
 * Blocking waits rest on schedule(): waitUntil() sets a timer and a stop callback that both wake
 * the same waiter. The real clock keeps its timers in an ordered table served by a single thread,
 * while the virtual clock's table is worked off by whichever thread calls advanceTo(). Both take a
 * callback out under the mutex and run it with the mutex free, so it may schedule or cancel timers
 * itself. Cancelling a handle erases its entry through the hook that schedule() installs last.
 */
#include "runtime/clock.h"

#include <time.h>

#include <thread>

namespace pandrel::runtime {

// ---- Clock -------------------------------------------------------------------------------------

bool Clock::waitUntil(Instant deadline, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (now() >= deadline) return true;

  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
    bool stopped = false;
  };
  // Shared with both callbacks, because the clock may still be running the timer's callback when a
  // stop has already ended this wait.
  auto waiter = std::make_shared<Waiter>();
  CancelHandle timer = schedule(deadline, [waiter] {
    std::lock_guard lock(waiter->mutex);
    waiter->fired = true;
    waiter->cv.notify_all();
  });
  // A stop requested since the check above runs this callback inside the constructor, on this
  // thread. It takes the waiter's mutex, so the mutex must not be locked here until the callback
  // is in place.
  std::stop_callback onStop(stop, [waiter] {
    std::lock_guard lock(waiter->mutex);
    waiter->stopped = true;
    waiter->cv.notify_all();
  });
  std::unique_lock lock(waiter->mutex);
  waiter->cv.wait(lock, [&] { return waiter->fired || waiter->stopped; });
  // A stop that arrives together with the deadline counts as a stop: the sleeper was cancelled.
  const bool fired = waiter->fired && !waiter->stopped;
  lock.unlock();
  if (!fired) timer.cancel();
  return fired;
}

void Clock::sleepUntil(Instant deadline, std::stop_token stop) {
  if (!waitUntil(deadline, stop)) throw CancellationError();
}

std::shared_ptr<Clock> Clock::system() {
  // Never destroyed: timers may still be pending while the process exits.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

// ---- SystemClock -------------------------------------------------------------------------------

namespace {

Instant bootTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return Instant(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace

struct SystemClock::Timers {
  struct Entry {
    std::shared_ptr<CancelHandle::State> handle;
    std::function<void()> fire;
  };
  std::mutex mutex;
  std::condition_variable cv;
  // The sequence number orders equal deadlines by scheduling and keeps the keys unique, so a late
  // cancel can't erase another timer's entry.
  std::map<std::pair<Instant, std::uint64_t>, Entry> entries;
  std::uint64_t nextSeq = 0;
  bool stopping = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (entries.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = entries.begin();
      const Instant now = bootTimeNow();
      if (first->first.first > now) {
        // CLOCK_BOOTTIME runs on while the machine sleeps and condition variables wait on the
        // monotonic clock, which does not: wait in bounded slices and look at the time again.
        auto slice = std::min<Duration>(first->first.first - now, std::chrono::seconds(1));
        // A timer 2.5 s away is waited for in slices of 1 s, 1 s and 0.5 s. Each wake-up goes back
        // to the top, where an earlier timer, a cancelled one or a shutdown is noticed.
        cv.wait_for(lock, slice);
        continue;
      }
      Entry entry = std::move(first->second);
      entries.erase(first);
      lock.unlock();
      // A cancel() that comes after the entry left the table finds nothing to erase; the shared
      // flag still stops the callback here.
      if (!entry.handle->cancelled.load()) entry.fire();
      entry = {};
      lock.lock();
    }
  }
};

SystemClock::SystemClock() : timers_(std::make_shared<Timers>()) {}

SystemClock::~SystemClock() {
  {
    std::lock_guard lock(timers_->mutex);
    timers_->stopping = true;
    timers_->cv.notify_all();
  }
  if (timers_->thread.joinable()) {
    if (timers_->thread.get_id() == std::this_thread::get_id()) {
      timers_->thread.detach();
    } else {
      // run() needs the mutex to see stopping and leave its loop, so the join comes after the lock
      // is released. Entries still in the table are dropped without firing.
      timers_->thread.join();
    }
  }
}

Instant SystemClock::now() const { return bootTimeNow(); }

Date SystemClock::date() const { return std::chrono::system_clock::now(); }

CancelHandle SystemClock::schedule(Instant at, std::function<void()> fire) {
  CancelHandle handle = CancelHandle::make();
  std::weak_ptr<Timers> weak = timers_;
  std::pair<Instant, std::uint64_t> key;
  {
    std::lock_guard lock(timers_->mutex);
    if (!timers_->thread.joinable()) {
      auto* timers = timers_.get();
      timers_->thread = std::thread([timers] { timers->run(); });
    }
    key = {at, timers_->nextSeq++};
    timers_->entries.emplace(key, Timers::Entry{handle.state(), std::move(fire)});
    timers_->cv.notify_all();
  }
  handle.setOnCancel([weak, key] {
    if (auto timers = weak.lock()) {
      std::function<void()> dropped;
      std::lock_guard lock(timers->mutex);
      auto it = timers->entries.find(key);
      if (it != timers->entries.end()) {
        dropped = std::move(it->second.fire);
        timers->entries.erase(it);
      }
    }
  });
  return handle;
}

// ---- VirtualClock ------------------------------------------------------------------------------

Date VirtualClock::defaultStartDate() {
  // 2026-01-01T00:00:00Z
  return Date(std::chrono::seconds(1767225600));
}

VirtualClock::VirtualClock(Date startDate)
    : now_(Instant(std::chrono::hours(1000))), dateAtStart_(startDate), alive_(std::make_shared<bool>(true)) {
  // Holds the date of instant zero, not of the start: now_ begins at 1000 hours, so this is
  // startDate minus 1000 hours, and date() adds the current instant back. After advance(90s) that
  // gives startDate plus 90 s.
  dateAtStart_ = startDate - std::chrono::duration_cast<Date::duration>(now_.time_since_epoch());
}

VirtualClock::~VirtualClock() {
  // Outlives the lock below, so callbacks are destroyed with mutex_ free; one whose destructor
  // cancels a timer would otherwise deadlock in the cancel hook.
  std::map<Key, Entry> pending;
  std::lock_guard lock(mutex_);
  pending.swap(timers_);
}

Instant VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Date VirtualClock::date() const {
  std::lock_guard lock(mutex_);
  return dateAtStart_ + std::chrono::duration_cast<Date::duration>(now_.time_since_epoch());
}

void VirtualClock::setDate(Date date) {
  std::lock_guard lock(mutex_);
  dateAtStart_ = date - std::chrono::duration_cast<Date::duration>(now_.time_since_epoch());
}

CancelHandle VirtualClock::schedule(Instant at, std::function<void()> fire) {
  CancelHandle handle = CancelHandle::make();
  Key key;
  {
    std::unique_lock lock(mutex_);
    if (at <= now_) {
      // Already due (the clock may have moved on since the caller read it): fire now, as the
      // system clock would.
      lock.unlock();
      // Runs on the caller's thread before the handle is returned, so the caller must hold no lock
      // that fire needs.
      fire();
      return handle;
    }
    key = {at, nextSeq_++};
    timers_.emplace(key, Entry{handle.state(), std::move(fire)});
    changed_.notify_all();
  }
  std::weak_ptr<bool> alive = alive_;
  handle.setOnCancel([this, alive, key] {
    // The flag lives as long as the clock; a handle outliving its clock must not touch it.
    if (alive.expired()) return;
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    auto it = timers_.find(key);
    if (it != timers_.end()) {
      dropped = std::move(it->second.fire);
      timers_.erase(it);
      changed_.notify_all();
    }
  });
  return handle;
}

bool VirtualClock::fireNextDue(Instant limit) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = timers_.begin();
    if (it == timers_.end() || it->first.first > limit) return false;
    // An entry can lie behind now_ when another thread adds it just before advanceTo() jumps to
    // its target; time must not run backwards for it.
    if (it->first.first > now_) now_ = it->first.first;
    entry = std::move(it->second);
    timers_.erase(it);
    changed_.notify_all();
  }
  if (!entry.handle->cancelled.load()) entry.fire();
  return true;
}

void VirtualClock::advance(Duration by) { advanceTo(now() + by); }

void VirtualClock::advanceTo(Instant target) {
  {
    std::lock_guard lock(mutex_);
    if (advancing_) throw std::logic_error("VirtualClock advanced from inside a timer or settle hook");
    advancing_ = true;
  }
  // Clears the flag on every way out, exceptions included. The throw above comes before this
  // object exists, so a refused nested call leaves the outer call's flag alone.
  struct Reset {
    VirtualClock* clock;
    ~Reset() {
      std::lock_guard lock(clock->mutex_);
      clock->advancing_ = false;
    }
  } reset{this};
  // Work that is ready now runs before time moves, so a delay it starts counts from the old time
  // and can still fall within this advance.
  settle();
  while (fireNextDue(target)) settle();
  {
    std::lock_guard lock(mutex_);
    if (target > now_) now_ = target;
  }
  settle();
}

bool VirtualClock::isAdvancing() const {
  std::lock_guard lock(mutex_);
  return advancing_;
}

void VirtualClock::runAllTimers() {
  while (auto next = nextTimerAt()) advanceTo(*next);
}

std::size_t VirtualClock::pendingTimerCount() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

std::optional<Instant> VirtualClock::nextTimerAt() const {
  std::lock_guard lock(mutex_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

bool VirtualClock::waitForPendingTimers(std::size_t count, std::chrono::milliseconds safety) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, safety, [&] { return timers_.size() >= count; });
}

bool VirtualClock::waitUntilNoPendingTimers(std::chrono::milliseconds safety) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, safety, [&] { return timers_.empty(); });
}

VirtualClock::HookId VirtualClock::addSettleHook(std::function<bool()> hook) {
  std::lock_guard lock(hooksMutex_);
  HookId id = nextHookId_++;
  hooks_.emplace(id, std::make_shared<std::function<bool()>>(std::move(hook)));
  return id;
}

void VirtualClock::removeSettleHook(HookId id) {
  std::lock_guard lock(hooksMutex_);
  hooks_.erase(id);
}

void VirtualClock::settle() {
  // A queue's work may post to another queue, so repeat until a whole round ran nothing.
  for (;;) {
    std::vector<std::shared_ptr<std::function<bool()>>> hooks;
    {
      std::lock_guard lock(hooksMutex_);
      for (auto& [id, hook] : hooks_) hooks.push_back(hook);
    }
    bool ran = false;
    // The call stands left of ||: the other way round, the first hook that ran something would
    // short-circuit the rest of the round.
    for (auto& hook : hooks) ran = (*hook)() || ran;
    if (!ran) return;
  }
}

}  // namespace pandrel::runtime
