/*
 * Gates one delayed callback on the step being shown: appear() opens the gate and starts the sync,
 * update() schedules the callback, and completionTask_ holds it so that it can be cancelled.
 */
#include "sync/onboarding_resync_step.h"

#include <utility>

#include "runtime/main_queue.h"

namespace pandrel::screens {

OnboardingResyncStepPresentation presentOnboardingResyncStep(OnboardingResyncState state, bool hasDetailText) {
  const bool failed = state == OnboardingResyncState::failed;
  return {.showsDetail = !failed && hasDetailText, .showsFailureCard = failed};
}

OnboardingResyncStep::OnboardingResyncStep(Actions actions, std::shared_ptr<runtime::Queue> queue)
    : actions_(std::move(actions)), queue_(queue ? std::move(queue) : runtime::mainQueuePtr()) {}

OnboardingResyncStep::~OnboardingResyncStep() { completionTask_.cancel(); }

void OnboardingResyncStep::appear() {
  if (shown_) return;
  shown_ = true;
  actions_.start();
}

void OnboardingResyncStep::disappear() {
  shown_ = false;
  completionTask_.cancel();
  completionTask_ = {};
}

void OnboardingResyncStep::update(OnboardingResyncState state) {
  // The state is recorded even while hidden, so a success that arrives then is not announced by a
  // later appear(), and a repeated synced does not restart the delay.
  const OnboardingResyncState previous = std::exchange(state_, state);
  if (!shown_ || state == previous || state != OnboardingResyncState::synced) return;
  completionTask_.cancel();
  // The step is destroyed on this queue, and its destructor cancels the task first.
  completionTask_ = queue_->after(kCompletionDelay, [this] {
    // Cleared before the callback, so a task scheduled from within `synced` keeps its handle.
    completionTask_ = {};
    actions_.synced();
  });
}

void OnboardingResyncStep::retry() { actions_.start(); }

}  // namespace pandrel::screens
