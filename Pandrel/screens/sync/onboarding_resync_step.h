// The resync screen's logic: a manual sync the user started from the sync-again screen. Entering the
// screen starts the resync view model; 0.7 s after its state turns to synced, `synced` is called (a
// newer success replaces a pending call, leaving the screen cancels it). The screen never cancels the
// sync itself: leaving lets it go on. "Try Again" starts the view model again, without a cancel.
//
// Threads: the main queue; every member and every action runs there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "runtime/cancel_handle.h"
#include "runtime/queue.h"

namespace pandrel::screens {

enum class OnboardingResyncState { uploading, failed, synced };

// The optional row under the bar: the failure card, else the detail line.
struct OnboardingResyncStepPresentation {
  bool showsDetail = false;
  bool showsFailureCard = false;
  friend bool operator==(const OnboardingResyncStepPresentation&, const OnboardingResyncStepPresentation&) = default;
};

OnboardingResyncStepPresentation presentOnboardingResyncStep(OnboardingResyncState state, bool hasDetailText);

class OnboardingResyncStep {
 public:
  static constexpr runtime::Duration kCompletionDelay = std::chrono::milliseconds(700);
  // The bar glides to each new value linearly over this time.
  static constexpr double kProgressAnimationSeconds = 0.22;

  struct Actions {
    std::function<void()> start;
    // The manual sync has succeeded.
    std::function<void()> synced;
  };

  // `queue` defaults to the main queue.
  explicit OnboardingResyncStep(Actions actions, std::shared_ptr<runtime::Queue> queue = nullptr);
  ~OnboardingResyncStep();
  OnboardingResyncStep(const OnboardingResyncStep&) = delete;
  OnboardingResyncStep& operator=(const OnboardingResyncStep&) = delete;

  void appear();
  // Cancels the pending `synced` call; the sync goes on.
  void disappear();
  // The view model's state changed; only a change to synced acts, and only while the screen shows.
  void update(OnboardingResyncState state);
  void retry();

  OnboardingResyncState state() const { return state_; }
  bool isShown() const { return shown_; }
  bool hasPendingCompletion() const { return completionTask_.valid(); }

 private:
  const Actions actions_;
  const std::shared_ptr<runtime::Queue> queue_;
  OnboardingResyncState state_ = OnboardingResyncState::uploading;
  bool shown_ = false;
  runtime::CancelHandle completionTask_;
};

}  // namespace pandrel::screens
