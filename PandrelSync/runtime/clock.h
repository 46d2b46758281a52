// Time for the whole service layer: a monotonic instant that keeps counting while the machine
// sleeps, the wall-clock date, timers and sleeps that a stop token interrupts. Logic never reads
// std::chrono clocks or calls sleep_for itself; it takes a Clock, so tests run in virtual time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <utility>
#include <vector>

#include "runtime/cancel_handle.h"

namespace pandrel::runtime {

using Duration = std::chrono::nanoseconds;

// The time base of Instant: a continuous clock (CLOCK_BOOTTIME in the system clock, so the time a
// suspended machine spends asleep still counts toward deadlines).
struct ContinuousTime {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = Duration;
  using time_point = std::chrono::time_point<ContinuousTime, Duration>;
  static constexpr bool is_steady = true;
};
using Instant = ContinuousTime::time_point;

// The wall-clock date (UTC, nanoseconds since 1970).
using Date = std::chrono::system_clock::time_point;

// Thrown by the throwing sleeps and waits when their stop token was triggered; the service layer's
// one "the task was cancelled" error.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("cancelled") {}
};

// A source of time. Implementations are safe to use from any thread.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual Instant now() const = 0;
  virtual Date date() const = 0;

  // Calls `fire` once, on a thread of the clock's choosing, when the clock reaches `at` (at once,
  // possibly on the calling thread before schedule() returns, if it already has). `fire` must be short: it typically posts work to a queue or wakes a waiter. The
  // handle cancels the timer; a cancelled timer never fires. The clock keeps `fire` alive until it
  // fired or was cancelled.
  virtual CancelHandle schedule(Instant at, std::function<void()> fire) = 0;

  // Blocks the calling thread until the clock reaches `deadline` or `stop` is triggered. Returns true
  // when the deadline was reached, false when stopped (at once when `stop` is already triggered).
  bool waitUntil(Instant deadline, std::stop_token stop = {});
  bool waitFor(Duration delay, std::stop_token stop = {}) { return waitUntil(now() + delay, stop); }

  // As waitUntil/waitFor, but throws CancellationError when stopped.
  void sleepUntil(Instant deadline, std::stop_token stop = {});
  void sleepFor(Duration delay, std::stop_token stop = {}) { sleepUntil(now() + delay, stop); }

  // The process's real clock (one shared instance, never destroyed).
  static std::shared_ptr<Clock> system();
};

// The real clock: CLOCK_BOOTTIME instants, the system date, timers served by one timer thread that
// the first schedule() starts.
class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  Instant now() const override;
  Date date() const override;
  CancelHandle schedule(Instant at, std::function<void()> fire) override;

 private:
  struct Timers;
  std::shared_ptr<Timers> timers_;
};

// A clock that moves only when told to: the test's hand on time. Timers fire, in the order of their
// deadlines (ties in the order they were scheduled), on the thread that advances the clock, and the
// clock reads exactly each timer's deadline while it fires. Threads blocked in waitUntil wake when
// the clock passes their deadline. After each timer the clock "settles": it runs the settle hooks
// (manual queues drain their ready work there), so work that a timer posts, and timers that work
// schedules within the advanced span, all run in virtual-time order before advance() returns.
//
// Safe to use from any thread; advance() must not be called from inside a timer or a settle hook.
// The clock must outlive every thread that waits on it and every queue built on it; cancel handles
// may outlive it.
class VirtualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed instant and at `startDate` (default 2026-01-01T00:00:00Z).
  explicit VirtualClock(Date startDate = defaultStartDate());
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  Instant now() const override;
  Date date() const override;
  CancelHandle schedule(Instant at, std::function<void()> fire) override;

  // Moves time forward, firing due timers in order and settling after each. advance(0) fires what is
  // already due and settles.
  void advance(Duration by);
  void advanceTo(Instant target);
  // Fires every pending timer, however far ahead, in order (time ends at the last one). For loops
  // that re-arm themselves forever, use advance() instead.
  void runAllTimers();

  // Moves the wall-clock date without moving monotonic time (a user changing the system clock).
  void setDate(Date date);

  // Pending (not yet fired, not cancelled) timers, including blocked waiters.
  std::size_t pendingTimerCount() const;
  std::optional<Instant> nextTimerAt() const;
  // Blocks the calling thread (real time, at most `safety`) until at least `count` timers are
  // pending: lets a test know that another thread has started its sleep before it advances time.
  bool waitForPendingTimers(std::size_t count, std::chrono::milliseconds safety = std::chrono::seconds(10)) const;
  // Blocks (real time, at most `safety`) until no timer is pending: lets a test know that sleepers
  // on other threads have seen their cancellation.
  bool waitUntilNoPendingTimers(std::chrono::milliseconds safety = std::chrono::seconds(10)) const;

  using HookId = std::uint64_t;
  // A settle hook runs ready work and returns whether it ran any.
  HookId addSettleHook(std::function<bool()> hook);
  void removeSettleHook(HookId id);
  // Runs the settle hooks until a whole round of them runs nothing.
  void settle();

  // Whether advance() is running (timers and settle hooks run inside it).
  bool isAdvancing() const;

  static Date defaultStartDate();

 private:
  struct Entry {
    std::shared_ptr<CancelHandle::State> handle;
    std::function<void()> fire;
  };
  using Key = std::pair<Instant, std::uint64_t>;

  bool fireNextDue(Instant limit);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Instant now_;
  Date dateAtStart_;
  std::uint64_t nextSeq_ = 0;
  std::map<Key, Entry> timers_;
  std::shared_ptr<bool> alive_;
  std::mutex hooksMutex_;
  std::map<HookId, std::shared_ptr<std::function<bool()>>> hooks_;
  HookId nextHookId_ = 1;
  bool advancing_ = false;
};

// Whole milliseconds, seconds as a double: small conversions the callers of the clock need often.
inline double secondsOf(Duration d) { return std::chrono::duration<double>(d).count(); }
inline Duration durationFromSeconds(double seconds) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace pandrel::runtime
