// The first-sync screen's logic, apart from its drawing: what the content column shows for the view
// model's published values, and what the screen does when it enters and leaves the onboarding, when
// the sync completes, fails or needs a new pairing, and when the user retries or reconnects.
//
// Completion hand-off: when the view model turns complete, the screen waits 0.7 s on the main queue's
// clock (a newer completion replaces a pending one; leaving cancels it), then hands the page swap to
// the sync finale when the tunnel backdrop is on screen (its dissolve form under reduced motion), or
// calls `completed` at once when it is not. A finale already running calls the swap at once.
//
// Tunnel hold: while a failure is on screen (an error message, not complete) the backdrop's tunnel
// holds still; leaving the screen releases it.
//
// "Appear" and "disappear" are the step's screen entering and leaving the onboarding, never its window
// being hidden or shown: the window is hidden during a sync, and that must cancel nothing.
//
// Threads: the main queue; every member and every action runs there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "onboarding/onboarding_sync_finale.h"
#include "runtime/cancel_handle.h"
#include "runtime/queue.h"

namespace pandrel::screens {

// What the screen reads from the first-sync view model.
struct OnboardingSyncingStepInput {
  bool hasDetailText = false;
  bool hasErrorMessage = false;
  bool isComplete = false;
  bool requiresPairing = false;
  // The view model's active run waits for the phone.
  bool waitsForPhone = false;
  friend bool operator==(const OnboardingSyncingStepInput&, const OnboardingSyncingStepInput&) = default;
};

// The optional rows of the content column (the status line and the bar always show).
struct OnboardingSyncingStepPresentation {
  bool showsDetail = false;
  bool showsFailureCard = false;
  bool showsReconnect = false;
  friend bool operator==(const OnboardingSyncingStepPresentation&, const OnboardingSyncingStepPresentation&) = default;
};

// An error message that arrives after completion shows nothing: the finale is already on its way.
OnboardingSyncingStepPresentation presentOnboardingSyncingStep(const OnboardingSyncingStepInput& input);

// An error message is present and the sync is not complete.
inline bool isOnboardingSyncFailure(const OnboardingSyncingStepInput& input) {
  return input.hasErrorMessage && !input.isComplete;
}

class OnboardingSyncingStep {
 public:
  static constexpr runtime::Duration kCompletionDelay = std::chrono::milliseconds(700);

  // What the screen asks of its view model and of its creator.
  struct Actions {
    std::function<void(const std::optional<std::string>& targetDeviceId)> start;
    std::function<void()> cancel;
    // The first sync is complete and the page may change (through the finale or directly).
    std::function<void()> completed;
    // The phone must be paired again.
    std::function<void()> pairingRequired;
  };

  // What the screen reads and drives outside itself. Null pointers and empty functions take the
  // process's finale and tunnel motion, the main queue, no backdrop and no reduced motion.
  struct Environment {
    std::shared_ptr<runtime::Queue> queue;
    onboarding::OnboardingSyncFinale* finale = nullptr;
    onboarding::OnboardingSyncTunnelMotion* tunnelMotion = nullptr;
    // Whether the tunnel backdrop window exists and is visible.
    std::function<bool()> backdropVisible;
    // The system's reduce-motion display setting at this moment.
    std::function<bool()> reduceMotion;
  };

  OnboardingSyncingStep(std::optional<std::string> targetDeviceId, Actions actions, Environment environment);
  // Cancels a pending hand-off (as leaving does, without the other effects of leaving).
  ~OnboardingSyncingStep();
  OnboardingSyncingStep(const OnboardingSyncingStep&) = delete;
  OnboardingSyncingStep& operator=(const OnboardingSyncingStep&) = delete;

  // The screen enters: starts the sync for the phone.
  void appear();
  // The screen leaves, in this order: the pending hand-off is cancelled, the sync is cancelled, the
  // tunnel hold is released.
  void disappear();
  // The view model's published values changed. Changes act only while the screen is shown: the
  // failure condition sets the tunnel hold, `requiresPairing` turning true asks for pairing, and
  // `isComplete` turning true (re)starts the hand-off.
  void update(const OnboardingSyncingStepInput& input);
  // "Try Again": cancel, then start again with the same phone.
  void retry();
  // "Reconnect iPhone": cancel, then ask for pairing.
  void reconnect();

  const OnboardingSyncingStepInput& input() const { return input_; }
  OnboardingSyncingStepPresentation presentation() const { return presentOnboardingSyncingStep(input_); }
  bool isShown() const { return shown_; }
  bool hasPendingCompletion() const { return completionTask_.valid(); }

 private:
  void scheduleCompletion();
  void handOff();

  const std::optional<std::string> targetDeviceId_;
  const Actions actions_;
  const std::shared_ptr<runtime::Queue> queue_;
  onboarding::OnboardingSyncFinale& finale_;
  onboarding::OnboardingSyncTunnelMotion& tunnelMotion_;
  const std::function<bool()> backdropVisible_;
  const std::function<bool()> reduceMotion_;

  OnboardingSyncingStepInput input_;
  bool shown_ = false;
  runtime::CancelHandle completionTask_;
};

}  // namespace pandrel::screens
