/*
 * The finale is a small state machine around one phase observable, one slot for the page swap and
 * one cancel handle. begin() fills the slot and arms the watchdog, and arm() puts the reveal's
 * timer in that same handle, so the earlier timer is cancelled first. Whichever of the reveal, an
 * early completion or the watchdog comes first empties the slot, and finish() resets all three
 * together.
 */
#include "onboarding/onboarding_sync_finale.h"

#include <utility>

#include "runtime/main_queue.h"

namespace pandrel::onboarding {

std::shared_ptr<OnboardingSyncFinale> OnboardingSyncFinale::create(std::shared_ptr<runtime::Queue> queue) {
  if (!queue) queue = runtime::mainQueuePtr();
  return std::shared_ptr<OnboardingSyncFinale>(new OnboardingSyncFinale(std::move(queue)));
}

OnboardingSyncFinale& OnboardingSyncFinale::shared() {
  static auto* finale = new std::shared_ptr<OnboardingSyncFinale>(create());  // never released
  return **finale;
}

bool OnboardingSyncFinale::isFlashingOrRevealing() const {
  const Phase current = phase_.get();
  return current == Phase::flashing || current == Phase::revealing;
}

void OnboardingSyncFinale::takePageSwap() {
  std::function<void()> action = std::exchange(pageSwap_, nullptr);
  if (action) action();
}

void OnboardingSyncFinale::arm(runtime::Duration delay, bool swap) {
  watchdogTask_.cancel();
  watchdogTask_ = queue_->after(delay, [weak = weak_from_this(), swap] {
    const auto self = weak.lock();
    if (!self) return;
    if (swap) self->takePageSwap();
    self->finish();
  });
}

void OnboardingSyncFinale::begin(bool dissolving, std::function<void()> pageSwap) {
  if (phase_.get() != Phase::idle) {
    if (pageSwap) pageSwap();
    return;
  }
  // Stored before the phase changes, so an observer that reacts to the new phase already finds the
  // swap pending.
  pageSwap_ = std::move(pageSwap);
  phase_.set(dissolving ? Phase::dissolving : Phase::warping);
  arm(kWatchdogDelay, true);
}

void OnboardingSyncFinale::startReveal() {
  if (phase_.get() != Phase::flashing) return;
  phase_.set(Phase::revealing);
  takePageSwap();
  arm(kRevealDuration, false);
}

void OnboardingSyncFinale::completeEarly() {
  const Phase current = phase_.get();
  if (current != Phase::warping && current != Phase::dissolving) return;
  // The swap runs while the phase is still warping or dissolving. A begin() made inside it
  // therefore runs its own swap at once, instead of starting a finale that the finish() below
  // would wipe out.
  takePageSwap();
  finish();
}

void OnboardingSyncFinale::finish() {
  watchdogTask_.cancel();
  watchdogTask_ = {};
  pageSwap_ = nullptr;
  phase_.set(Phase::idle);
}

void OnboardingSyncFinale::performPendingPageSwap() {
  if (phase_.get() == Phase::idle) return;
  takePageSwap();
  finish();
}

OnboardingSyncTunnelMotion& OnboardingSyncTunnelMotion::shared() {
  static auto* motion = new OnboardingSyncTunnelMotion();  // never released
  return *motion;
}

}  // namespace pandrel::onboarding
