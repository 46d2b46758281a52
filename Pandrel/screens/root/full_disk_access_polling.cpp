/*
 * Runs the status checks as a chain of single timers: displayedStepChanged() checks once and calls
 * scheduleNext(), whose callback checks and books its successor. Two steps steer it: the displayed
 * one starts the chain and gates the activation check, while the coordinator's own decides whether
 * another timer is booked. next_ holds the pending timer, so restarting or stopping cancels it
 * first.
 */
#include "full_disk_access_polling.h"

#include "onboarding/onboarding_coordinator.h"
#include "runtime/application_activity.h"
#include "runtime/main_queue.h"
#include "runtime/notification_center.h"

namespace pandrel::screens {

using onboarding::OnboardingStep;

FullDiskAccessPolling::Dependencies FullDiskAccessPolling::over(
    const std::shared_ptr<onboarding::OnboardingCoordinator>& coordinator) {
  std::weak_ptr<onboarding::OnboardingCoordinator> weak = coordinator;
  Dependencies dependencies;
  dependencies.currentStep = [weak] {
    auto strong = weak.lock();
    // Any step but whyAccess would do here: it makes scheduleNext() book nothing once the
    // coordinator is gone.
    return strong ? strong->currentStep().get() : OnboardingStep::welcome;
  };
  dependencies.refreshFullDiskAccessStatus = [weak] {
    if (auto strong = weak.lock()) strong->refreshFullDiskAccessStatus();
  };
  return dependencies;
}

// queue_ reads the member because the parameter has been moved from; this needs dependencies_
// declared before queue_.
FullDiskAccessPolling::FullDiskAccessPolling(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      queue_(dependencies_.queue ? *dependencies_.queue : runtime::mainQueue()) {
  activation_ = runtime::NotificationCenter::defaultCenter().addObserver(
      kApplicationDidBecomeActiveNotification, [this](const runtime::Notification&) { applicationDidBecomeActive(); },
      &queue_);
}

FullDiskAccessPolling::~FullDiskAccessPolling() {
  // Both callbacks capture `this`, so neither may run after destruction.
  activation_.cancel();
  next_.cancel();
}

void FullDiskAccessPolling::displayedStepChanged(OnboardingStep step) {
  // Without this, whyAccess reported twice would leave two chains checking side by side.
  next_.cancel();
  next_ = {};
  displayedStep_ = step;
  shown_ = true;
  if (step != OnboardingStep::whyAccess) return;
  dependencies_.refreshFullDiskAccessStatus();
  scheduleNext();
}

void FullDiskAccessPolling::stop() {
  shown_ = false;
  next_.cancel();
  next_ = {};
}

void FullDiskAccessPolling::applicationDidBecomeActive() {
  if (shown_ && displayedStep_ == OnboardingStep::whyAccess) dependencies_.refreshFullDiskAccessStatus();
}

void FullDiskAccessPolling::scheduleNext() {
  // The loop ends as soon as the coordinator has moved on, even before the slide away from whyAccess
  // has restarted the checks.
  if (dependencies_.currentStep() != OnboardingStep::whyAccess) return;
  next_ = queue_.after(runtime::durationFromSeconds(kPollInterval), [this] {
    // The check precedes the look at the step, so a timer already booked still checks once after
    // the coordinator moves on.
    dependencies_.refreshFullDiskAccessStatus();
    scheduleNext();
  });
}

}  // namespace pandrel::screens
