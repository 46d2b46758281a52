/*
 * Turns changes in the published input into calls on the view model, the tunnel motion and the
 * finale. update() compares each new input with the stored one and acts on the differences, so a
 * value that stays the same causes no second call. Completion goes from update() to a timer and
 * then to handOff(), with completionTask_ as the single pending timer. shown_ gates these
 * reactions: appear() must come before an update() can act.
 */
#include "sync/onboarding_syncing_step.h"

#include <utility>

#include "runtime/main_queue.h"

namespace pandrel::screens {

OnboardingSyncingStepPresentation presentOnboardingSyncingStep(const OnboardingSyncingStepInput& input) {
  OnboardingSyncingStepPresentation presentation;
  presentation.showsDetail = input.hasDetailText && !input.hasErrorMessage;
  presentation.showsFailureCard = isOnboardingSyncFailure(input);
  presentation.showsReconnect = !input.isComplete && (input.waitsForPhone || input.hasErrorMessage);
  return presentation;
}

OnboardingSyncingStep::OnboardingSyncingStep(std::optional<std::string> targetDeviceId, Actions actions,
                                             Environment environment)
    : targetDeviceId_(std::move(targetDeviceId)),
      actions_(std::move(actions)),
      queue_(environment.queue ? std::move(environment.queue) : runtime::mainQueuePtr()),
      finale_(environment.finale ? *environment.finale : onboarding::OnboardingSyncFinale::shared()),
      tunnelMotion_(environment.tunnelMotion ? *environment.tunnelMotion
                                             : onboarding::OnboardingSyncTunnelMotion::shared()),
      backdropVisible_(std::move(environment.backdropVisible)),
      reduceMotion_(std::move(environment.reduceMotion)) {}

OnboardingSyncingStep::~OnboardingSyncingStep() { completionTask_.cancel(); }

void OnboardingSyncingStep::appear() {
  if (shown_) return;
  shown_ = true;
  actions_.start(targetDeviceId_);
}

void OnboardingSyncingStep::disappear() {
  if (!shown_) return;
  // Cleared before the callbacks, so a disappear() called from within cancel returns at once
  // instead of cancelling twice.
  shown_ = false;
  completionTask_.cancel();
  completionTask_ = {};
  actions_.cancel();
  tunnelMotion_.isHeld().set(false);
}

void OnboardingSyncingStep::update(const OnboardingSyncingStepInput& input) {
  // Stored even while the screen is hidden, so a value that was already true before appear() is
  // not seen as a rise afterwards.
  const OnboardingSyncingStepInput previous = std::exchange(input_, input);
  if (!shown_) return;
  if (isOnboardingSyncFailure(input) != isOnboardingSyncFailure(previous)) {
    tunnelMotion_.isHeld().set(isOnboardingSyncFailure(input));
  }
  if (input.requiresPairing && !previous.requiresPairing) actions_.pairingRequired();
  // The callback above may have led the screen away.
  if (shown_ && input.isComplete && !previous.isComplete) scheduleCompletion();
}

void OnboardingSyncingStep::retry() {
  actions_.cancel();
  actions_.start(targetDeviceId_);
}

void OnboardingSyncingStep::reconnect() {
  actions_.cancel();
  actions_.pairingRequired();
}

void OnboardingSyncingStep::scheduleCompletion() {
  completionTask_.cancel();
  // The step is destroyed on this queue, and its destructor cancels the task first.
  completionTask_ = queue_->after(kCompletionDelay, [this] {
    // Emptied before the hand-off, so hasPendingCompletion() is already false when completed runs.
    completionTask_ = {};
    handOff();
  });
}

void OnboardingSyncingStep::handOff() {
  // Both settings are read when the delay ends, not when the completion arrived.
  if (backdropVisible_ && backdropVisible_()) {
    finale_.begin(reduceMotion_ && reduceMotion_(), actions_.completed);
  } else {
    actions_.completed();
  }
}

}  // namespace pandrel::screens
