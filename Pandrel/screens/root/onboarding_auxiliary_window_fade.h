// The fade-out of the onboarding window's two auxiliary windows: the stamp accessory beside it (shown
// on messageStats) and the tunnel backdrop around it (shown on syncing and warpPreview). A window must
// not vanish before the onboarding window's slide away from its step has finished, so the slide
// holds it (hold()) and the shell's hide() fades it out over the rest of that time instead of hiding
// it at once. While the accessory fades its content shrinks to 0.94 (`accessoryScale`, which the
// accessory view observes), except with reduce motion; the opacity fades either way.
//
// hide(window, holdUntil, scalesAccessory):
//   - a window that is not visible is left alone;
//   - a hold still ahead fades the opacity to 0 on an ease-out curve over the larger of the time left
//     and 0.15 s, then hides the window and sets its opacity back to 1; when someone else changes the
//     opacity meanwhile, the fade stops and leaves the window as it is;
//   - no hold, or one now or past, hides the window at once with its opacity at 1.
// hide() does not clear the holds; a later hold() replaces them.
//
// The fades advance in frames on the queue's clock (virtual in tests). Main queue only; the windows
// handed to hide() must outlive their fade or the fade object, whichever ends first. Destroying the
// fade object stops its fades where they are.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "onboarding/onboarding_step.h"
#include "runtime/cancel_handle.h"
#include "runtime/clock.h"
#include "runtime/observable.h"
#include "runtime/queue.h"

class QWindow;

namespace pandrel::screens {

// What the fade needs of a window; AuxiliaryQWindow is the application's, tests have their own.
class AuxiliaryWindow {
 public:
  virtual ~AuxiliaryWindow() = default;
  virtual bool isVisible() const = 0;
  virtual double opacity() const = 0;
  virtual void setOpacity(double opacity) = 0;
  // Takes the window off the screen ("order out"); it can be shown again as it was.
  virtual void hide() = 0;
};

// A QWindow; one that is gone counts as not visible.
class AuxiliaryQWindow final : public AuxiliaryWindow {
 public:
  explicit AuxiliaryQWindow(QWindow* window);
  ~AuxiliaryQWindow() override;
  bool isVisible() const override;
  double opacity() const override;
  void setOpacity(double opacity) override;
  void hide() override;

 private:
  struct Guard;
  std::unique_ptr<Guard> window_;
};

class OnboardingAuxiliaryWindowFade {
 public:
  static constexpr double kMinimumFadeDuration = 0.15;
  static constexpr double kFadedAccessoryScale = 0.94;
  static constexpr double kFrameInterval = 1.0 / 60;

  struct Dependencies {
    // The system's reduce-motion setting, read at each hide(). Default: false.
    std::function<bool()> reduceMotion;
    // Default: the main queue.
    runtime::Queue* queue = nullptr;
  };

  explicit OnboardingAuxiliaryWindowFade(Dependencies dependencies);
  ~OnboardingAuxiliaryWindowFade();
  OnboardingAuxiliaryWindowFade(const OnboardingAuxiliaryWindowFade&) = delete;
  OnboardingAuxiliaryWindowFade& operator=(const OnboardingAuxiliaryWindowFade&) = delete;

  // The scale the accessory view applies to its content: 1, shrinking to 0.94 during a fade.
  const runtime::Observable<double>& accessoryScale() const { return accessoryScale_; }
  std::optional<runtime::Instant> accessoryHoldUntil() const { return accessoryHoldUntil_; }
  std::optional<runtime::Instant> backdropHoldUntil() const { return backdropHoldUntil_; }

  // Leaving `step`: messageStats holds the accessory, syncing and warpPreview the backdrop, until
  // `seconds` from now; other steps hold nothing.
  void hold(onboarding::OnboardingStep step, double seconds);
  // See above. `window` may be null (nothing to do).
  void hide(AuxiliaryWindow* window, std::optional<runtime::Instant> holdUntil, bool scalesAccessory);
  // Before the accessory shows again: the scale is 1 and its animation stops.
  void resetAccessoryScale();

 private:
  // Calls `frame` with the eased progress (0 … 1) at once and at every frame until it returns false
  // or the progress has reached 1; the handle stops it.
  runtime::CancelHandle animate(double duration, std::function<bool(double)> frame);

  Dependencies dependencies_;
  runtime::Queue& queue_;
  runtime::Observable<double> accessoryScale_{1.0};
  std::optional<runtime::Instant> accessoryHoldUntil_;
  std::optional<runtime::Instant> backdropHoldUntil_;
  std::vector<runtime::CancelHandle> fades_;
  runtime::CancelHandle scaleAnimation_;
};

}  // namespace pandrel::screens
