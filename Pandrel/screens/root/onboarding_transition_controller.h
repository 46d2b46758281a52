// The onboarding window's page transitions: which step's screen is on the stage (`displayedStep`),
// which way the last animated change slid (`stepSlide`), and whether a change is still settling
// (`isTransitioning`, during which the stage ignores the mouse).
//
// The window follows the coordinator's `currentStep` through currentStepChanged(): a change to the
// step on the stage does nothing; a change to another step slides forward when the new step comes
// later in OnboardingStep's declaration order and backward otherwise, holds the leaving step's
// auxiliary window for the settle time, and stays `isTransitioning` until the settle time (0.35 s,
// 0.2 s with reduce motion) has passed since the latest change. syncing → ready while the sync finale
// flashes or reveals shows the ready screen at once, as appear() does.
//
// Main queue only: the settle time runs on the queue's clock (virtual in tests). Destroying the
// controller cancels its settle timer.
#pragma once

#include <functional>

#include "onboarding/onboarding_step.h"
#include "runtime/cancel_handle.h"
#include "runtime/queue.h"
#include "spring_easing.h"

namespace pandrel::screens {

class OnboardingShell;

enum class StepSlideStyle { forward, backward, fade };

// The animation that carries an animated step change: a critically damped spring (response 0.3 s),
// or with reduce motion an ease-out curve of 0.16 s.
struct StepChangeAnimation {
  enum class Curve { spring, easeOut };
  Curve curve = Curve::spring;
  SpringEasing spring{0.3, 1.0};
  double easeOutDuration = 0;  // ease-out only

  friend bool operator==(const StepChangeAnimation& a, const StepChangeAnimation& b) {
    return a.curve == b.curve && a.spring.response == b.spring.response &&
           a.spring.dampingFraction == b.spring.dampingFraction && a.easeOutDuration == b.easeOutDuration;
  }
};

class OnboardingTransitionController {
 public:
  static constexpr double kPageSlideSettleDuration = 0.35;
  static constexpr double kReducedMotionSettleDuration = 0.2;
  static constexpr double kReducedMotionFadeDuration = 0.16;

  struct Dependencies {
    // Receives the holds. Must outlive the controller.
    OnboardingShell* shell = nullptr;
    // The system's reduce-motion setting, read at each change. Default: false.
    std::function<bool()> reduceMotion;
    // Whether the sync finale flashes or reveals. Default: OnboardingSyncFinale::shared().
    std::function<bool()> isFinaleFlashingOrRevealing;
    // Default: the main queue.
    runtime::Queue* queue = nullptr;
  };

  explicit OnboardingTransitionController(Dependencies dependencies);
  ~OnboardingTransitionController();
  OnboardingTransitionController(const OnboardingTransitionController&) = delete;
  OnboardingTransitionController& operator=(const OnboardingTransitionController&) = delete;

  onboarding::OnboardingStep displayedStep() const { return displayedStep_; }
  bool isTransitioning() const { return isTransitioning_; }
  StepSlideStyle stepSlide() const { return stepSlide_; }
  // The animation of the latest animated change; the spring before any.
  const StepChangeAnimation& animation() const { return animation_; }

  // Called after any of the three above changes (on the queue).
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

  // The view appears: shows `currentStep` at once, without a slide.
  void appear(onboarding::OnboardingStep currentStep);
  // The view goes away: the settle timer is dropped; `isTransitioning` keeps its value.
  void disappear();
  // The coordinator's `currentStep` became `step`.
  void currentStepChanged(onboarding::OnboardingStep step);

 private:
  void showImmediately(onboarding::OnboardingStep step);
  void animateChange(onboarding::OnboardingStep step);
  void changed() const;

  Dependencies dependencies_;
  runtime::Queue& queue_;
  onboarding::OnboardingStep displayedStep_ = onboarding::OnboardingStep::welcome;
  bool isTransitioning_ = false;
  StepSlideStyle stepSlide_ = StepSlideStyle::fade;
  StepChangeAnimation animation_;
  runtime::CancelHandle transitionTask_;
  std::function<void()> onChange_;
};

}  // namespace pandrel::screens

namespace pandrel {
PANDREL_RAW_VALUES(screens::StepSlideStyle, "StepSlideStyle", "forward", "backward", "fade");
}  // namespace pandrel
