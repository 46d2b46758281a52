// Keeps the Full Disk Access status fresh while the onboarding window shows the screen that asks for
// it: when whyAccess comes on the stage the status is checked at once, then every 0.5 s for as long as
// the coordinator's current step stays whyAccess; the application becoming active adds one check, only
// while whyAccess is on the stage. Every check is the coordinator's refreshFullDiskAccessStatus(),
// which coalesces with a probe already running.
//
// Main queue only: the checks run on the queue's clock (virtual in tests). Destroying the object
// stops the checks and the observation of the application's activation.
#pragma once

#include <functional>
#include <memory>

#include "onboarding/onboarding_step.h"
#include "runtime/cancel_handle.h"
#include "runtime/queue.h"
#include "runtime/subscription.h"

namespace pandrel::onboarding {
class OnboardingCoordinator;
}

namespace pandrel::screens {

class FullDiskAccessPolling {
 public:
  static constexpr double kPollInterval = 0.5;

  struct Dependencies {
    // The coordinator's current step, and its status check.
    std::function<onboarding::OnboardingStep()> currentStep;
    std::function<void()> refreshFullDiskAccessStatus;
    // Default: the main queue.
    runtime::Queue* queue = nullptr;
  };

  // The dependencies over `coordinator`, held weakly: once it is gone nothing is checked.
  static Dependencies over(const std::shared_ptr<onboarding::OnboardingCoordinator>& coordinator);

  // Observes kApplicationDidBecomeActiveNotification on the default notification centre.
  explicit FullDiskAccessPolling(Dependencies dependencies);
  ~FullDiskAccessPolling();
  FullDiskAccessPolling(const FullDiskAccessPolling&) = delete;
  FullDiskAccessPolling& operator=(const FullDiskAccessPolling&) = delete;

  // The step on the stage changed (or the view appeared with it): restarts the checks.
  void displayedStepChanged(onboarding::OnboardingStep step);
  // The view went away: no more checks until the next displayedStepChanged().
  void stop();
  void applicationDidBecomeActive();

 private:
  void scheduleNext();

  Dependencies dependencies_;
  runtime::Queue& queue_;
  onboarding::OnboardingStep displayedStep_ = onboarding::OnboardingStep::welcome;
  bool shown_ = false;
  runtime::CancelHandle next_;
  runtime::Subscription activation_;
};

}  // namespace pandrel::screens
