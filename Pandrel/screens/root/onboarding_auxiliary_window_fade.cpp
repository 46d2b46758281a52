/*
 * Fades windows out in frames booked one at a time on the queue. hold() records a deadline, the
 * caller passes one to hide(), and hide() either takes the window away at once or starts runs of
 * animate() for the opacity and, if asked, the accessory's scale. Opacity runs are kept in fades_,
 * whereas the single shared scale has one handle that a new run replaces. The frames use raw
 * pointers to the window and to this object, so the destructor cancels every run.
 */
#include "onboarding_auxiliary_window_fade.h"

#include <algorithm>

#include <QPointer>
#include <QWindow>

#include "cubic_bezier_easing.h"
#include "runtime/main_queue.h"

namespace pandrel::screens {

using onboarding::OnboardingStep;

// QPointer turns null when Qt destroys the window, which is why each method tests it before use.
struct AuxiliaryQWindow::Guard {
  QPointer<QWindow> window;
};

AuxiliaryQWindow::AuxiliaryQWindow(QWindow* window) : window_(std::make_unique<Guard>(Guard{window})) {}
// Defaulted here because unique_ptr needs the complete Guard to delete it.
AuxiliaryQWindow::~AuxiliaryQWindow() = default;
bool AuxiliaryQWindow::isVisible() const { return window_->window && window_->window->isVisible(); }
// With the window gone, 1 differs from the last value of a fade that has begun to drop, so that
// fade stops at its next frame.
double AuxiliaryQWindow::opacity() const { return window_->window ? window_->window->opacity() : 1.0; }
void AuxiliaryQWindow::setOpacity(double opacity) {
  if (window_->window) window_->window->setOpacity(opacity);
}
void AuxiliaryQWindow::hide() {
  if (window_->window) window_->window->hide();
}

OnboardingAuxiliaryWindowFade::OnboardingAuxiliaryWindowFade(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      queue_(dependencies_.queue ? *dependencies_.queue : runtime::mainQueue()) {
  if (!dependencies_.reduceMotion) dependencies_.reduceMotion = [] { return false; };
}

OnboardingAuxiliaryWindowFade::~OnboardingAuxiliaryWindowFade() {
  for (const auto& fade : fades_) fade.cancel();
  scaleAnimation_.cancel();
}

void OnboardingAuxiliaryWindowFade::hold(OnboardingStep step, double seconds) {
  const runtime::Instant until = queue_.clock().now() + runtime::durationFromSeconds(seconds);
  switch (step) {
    case OnboardingStep::messageStats:
      accessoryHoldUntil_ = until;
      break;
    case OnboardingStep::syncing:
    case OnboardingStep::warpPreview:
      backdropHoldUntil_ = until;
      break;
    default:
      break;
  }
}

void OnboardingAuxiliaryWindowFade::hide(AuxiliaryWindow* window, std::optional<runtime::Instant> holdUntil,
                                         bool scalesAccessory) {
  if (!window || !window->isVisible()) return;
  const runtime::Instant now = queue_.clock().now();
  if (!holdUntil || *holdUntil <= now) {
    window->hide();
    window->setOpacity(1);
    return;
  }
  // With 0.05 s left the fade still takes 0.15 s and so ends after the hold.
  const double duration = std::max(runtime::secondsOf(*holdUntil - now), kMinimumFadeDuration);

  if (scalesAccessory && !dependencies_.reduceMotion()) {
    scaleAnimation_.cancel();
    // Starting from the current scale keeps a shrink that replaces another from jumping.
    const double from = accessoryScale_.get();
    scaleAnimation_ = animate(duration, [this, from](double progress) {
      accessoryScale_.set(from + (kFadedAccessoryScale - from) * progress);
      return true;
    });
  }

  // The fade owns the opacity only while it finds its own last value there.
  auto lastSet = std::make_shared<double>(window->opacity());
  const double from = *lastSet;
  // animate() cancels a run's handle when it ends, so this drops finished fades and keeps the
  // vector from growing.
  std::erase_if(fades_, [](const runtime::CancelHandle& fade) { return fade.isCancelled(); });
  fades_.push_back(animate(duration, [window, from, lastSet](double progress) {
    if (window->opacity() != *lastSet) return false;
    *lastSet = from * (1 - progress);
    window->setOpacity(*lastSet);
    if (progress >= 1 && window->opacity() == 0) {
      window->hide();
      window->setOpacity(1);
    }
    return true;
  }));
}

void OnboardingAuxiliaryWindowFade::resetAccessoryScale() {
  scaleAnimation_.cancel();
  accessoryScale_.set(1.0);
}

// The first frame is drawn before the handle is returned, so cancelling affects later frames only.
// The tick refers to itself weakly and each booked callback holds it strongly: it lives while a
// frame is pending, and a strong self-reference would never be freed.
runtime::CancelHandle OnboardingAuxiliaryWindowFade::animate(double duration, std::function<bool(double)> frame) {
  auto run = runtime::CancelHandle::make();
  const runtime::Instant start = queue_.clock().now();
  const runtime::Instant end = start + runtime::durationFromSeconds(duration);
  // One frame: draws, then books the next unless it was the last. The last frame falls on the end.
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [this, run, start, end, frame = std::move(frame), weakTick = std::weak_ptr(tick)] {
    // A booked frame still arrives after cancellation, perhaps when this object is gone, so the
    // test must come before queue_ is touched.
    if (run.isCancelled()) return;
    const runtime::Instant now = queue_.clock().now();
    const double progress = now >= end ? 1.0 : runtime::secondsOf(now - start) / runtime::secondsOf(end - start);
    if (!frame(kEaseOut.value(progress)) || progress >= 1) {
      run.cancel();
      return;
    }
    // With 0.01 s left the next frame comes after 0.01 s, not 1/60 s, so progress reaches 1
    // exactly at the end.
    const runtime::Instant next = std::min(now + runtime::durationFromSeconds(kFrameInterval), end);
    queue_.after(next - now, [self = weakTick.lock()] { (*self)(); });
  };
  (*tick)();
  return run;
}

}  // namespace pandrel::screens
