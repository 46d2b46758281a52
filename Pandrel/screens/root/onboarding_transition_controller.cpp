#include "onboarding_transition_controller.h"

#include "onboarding/onboarding_sync_finale.h"
#include "onboarding_shell.h"
#include "runtime/main_queue.h"

namespace pandrel::screens {

using onboarding::OnboardingStep;

OnboardingTransitionController::OnboardingTransitionController(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      queue_(dependencies_.queue ? *dependencies_.queue : runtime::mainQueue()) {
  if (!dependencies_.reduceMotion) dependencies_.reduceMotion = [] { return false; };
  if (!dependencies_.isFinaleFlashingOrRevealing) {
    dependencies_.isFinaleFlashingOrRevealing = [] {
      return onboarding::OnboardingSyncFinale::shared().isFlashingOrRevealing();
    };
  }
}

OnboardingTransitionController::~OnboardingTransitionController() { transitionTask_.cancel(); }

void OnboardingTransitionController::appear(OnboardingStep currentStep) { showImmediately(currentStep); }

void OnboardingTransitionController::disappear() {
  transitionTask_.cancel();
  transitionTask_ = {};
}

void OnboardingTransitionController::currentStepChanged(OnboardingStep step) {
  // The finale's flash covers the window: the ready screen must be there when it clears, not
  // halfway through a slide.
  if (displayedStep_ == OnboardingStep::syncing && step == OnboardingStep::ready &&
      dependencies_.isFinaleFlashingOrRevealing()) {
    showImmediately(step);
    return;
  }
  animateChange(step);
}

void OnboardingTransitionController::showImmediately(OnboardingStep step) {
  transitionTask_.cancel();
  transitionTask_ = {};
  isTransitioning_ = false;
  displayedStep_ = step;
  changed();
}

void OnboardingTransitionController::animateChange(OnboardingStep step) {
  if (step == displayedStep_) return;
  const OnboardingStep old = displayedStep_;
  stepSlide_ = old > step ? StepSlideStyle::backward : StepSlideStyle::forward;
  transitionTask_.cancel();
  isTransitioning_ = true;
  const bool reduceMotion = dependencies_.reduceMotion();
  const double settle = reduceMotion ? kReducedMotionSettleDuration : kPageSlideSettleDuration;
  if (dependencies_.shell) dependencies_.shell->holdAuxiliaryFade(old, settle);
  animation_ = StepChangeAnimation{};
  if (reduceMotion) {
    animation_.curve = StepChangeAnimation::Curve::easeOut;
    animation_.easeOutDuration = kReducedMotionFadeDuration;
  }
  displayedStep_ = step;
  transitionTask_ = queue_.after(runtime::durationFromSeconds(settle), [this] {
    isTransitioning_ = false;
    transitionTask_ = {};
    changed();
  });
  changed();
}

void OnboardingTransitionController::changed() const {
  if (onChange_) onChange_();
}

}  // namespace pandrel::screens
