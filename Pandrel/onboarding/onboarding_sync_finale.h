// The end of the first synchronisation, shared by the syncing screen, the sync tunnel backdrop, the
// root view and the onboarding window controller: the tunnel plays a finale (a warp or a dissolve,
// then a flash, then a reveal) and the screen is swapped while the flash hides it.
//
// OnboardingSyncFinale holds the finale's phase and the one pending page swap, runs that swap
// exactly once, and ends the finale by itself when nobody else does: 4.5 s after begin() a watchdog
// swaps the screen and returns to idle, unless the reveal started sooner (its own 1.55 s timer then
// ends the finale). At most one timer exists at a time; finish() cancels it.
//
//   idle --begin(false)--> warping --(backdrop)--> flashing --startReveal()--> revealing --1.55 s--> idle
//   idle --begin(true)--> dissolving
//   warping, dissolving --completeEarly()--> idle        any but idle --watchdog, performPendingPageSwap(), finish()--> idle
//
// "Taking the swap" reads the pending action, forgets it, then runs it: a stored action runs at most
// once, and an action may call back into the finale.
//
// OnboardingSyncTunnelMotion carries one flag, isHeld, through which the syncing screen tells the
// backdrop to hold the tunnel's motion.
//
// Threads: both live on their queue (the main queue); every member is for that queue. The timers run
// there and hold the finale weakly.
#pragma once

#include <functional>
#include <memory>

#include "runtime/cancel_handle.h"
#include "runtime/clock.h"
#include "runtime/observable.h"
#include "runtime/queue.h"

namespace pandrel::onboarding {

class OnboardingSyncFinale : public std::enable_shared_from_this<OnboardingSyncFinale> {
 public:
  enum class Phase { idle, warping, dissolving, flashing, revealing };

  static constexpr runtime::Duration kWatchdogDelay = std::chrono::milliseconds(4500);
  static constexpr runtime::Duration kRevealDuration = std::chrono::milliseconds(1550);

  // An idle finale whose timers run on `queue` (default: the main queue).
  static std::shared_ptr<OnboardingSyncFinale> create(std::shared_ptr<runtime::Queue> queue = nullptr);
  // The process's finale, created on first use.
  static OnboardingSyncFinale& shared();

  OnboardingSyncFinale(const OnboardingSyncFinale&) = delete;
  OnboardingSyncFinale& operator=(const OnboardingSyncFinale&) = delete;

  const runtime::Observable<Phase>& phase() const { return phase_; }
  // The backdrop's write: `flashing` when the warp reaches its flash.
  void setPhase(Phase phase) { phase_.set(phase); }
  bool isFlashingOrRevealing() const;
  // Whether a page swap waits to run, and whether a timer (watchdog or reveal) is armed.
  bool hasPendingPageSwap() const { return static_cast<bool>(pageSwap_); }
  bool hasTimer() const { return watchdogTask_.valid(); }

  // Starts a finale with a warp (false) or a dissolve (true) and the swap to run during it, and arms
  // the watchdog. While a finale is under way, runs `pageSwap` at once instead and changes nothing.
  void begin(bool dissolving, std::function<void()> pageSwap);
  // The flash has peaked: only in `flashing`, moves to `revealing`, takes the swap and replaces the
  // watchdog by the reveal's end.
  void startReveal();
  // Only in `warping` or `dissolving`: takes the swap, then finish().
  void completeEarly();
  // Cancels the timer, drops the pending swap without running it, back to `idle`.
  void finish();
  // In any phase but `idle`: takes the swap, then finish().
  void performPendingPageSwap();

 private:
  explicit OnboardingSyncFinale(std::shared_ptr<runtime::Queue> queue) : queue_(std::move(queue)) {}
  void takePageSwap();
  // Replaces the timer by one that, after `delay`, takes the swap (when `swap`) and finishes.
  void arm(runtime::Duration delay, bool swap);

  std::shared_ptr<runtime::Queue> queue_;
  runtime::Observable<Phase> phase_{Phase::idle};
  std::function<void()> pageSwap_;
  runtime::CancelHandle watchdogTask_;
};

class OnboardingSyncTunnelMotion {
 public:
  // The process's flag holder, created on first use.
  static OnboardingSyncTunnelMotion& shared();

  // Initially false. The syncing screen writes it (and sets it back to false when it cancels its
  // run); the backdrop observes it.
  runtime::Observable<bool>& isHeld() { return isHeld_; }

 private:
  runtime::Observable<bool> isHeld_{false};
};

}  // namespace pandrel::onboarding
