// What the onboarding window's content asks of the application shell that hosts it: the auxiliary
// windows' fade (hold a fade-out while a slide leaves a step), and the end of onboarding (close every
// onboarding window, then ask the application to terminate). The shell implements it; tests pass a
// stand-in. Main queue only.
//
// finishOnboarding() is the one routine behind every "done" of the last screens: a second call while
// the first is under way is ignored.
#pragma once

#include <memory>

#include "onboarding/onboarding_step.h"
#include "runtime/queue.h"

namespace pandrel::screens {

class OnboardingShell {
 public:
  virtual ~OnboardingShell() = default;

  // Leaving `step` delays the fade-out of the window that belongs to it (the stamp accessory for
  // messageStats, the backdrop for syncing and warpPreview) until `seconds` from now.
  virtual void holdAuxiliaryFade(onboarding::OnboardingStep step, double seconds) = 0;
  // Closes the guide panel, the backdrop and accessory windows and the onboarding window.
  virtual void closeAllWindows() = 0;
  virtual void terminateApplication() = 0;
  // Closes the Full Disk Access guide panel that follows the settings window.
  virtual void closeFollowerPanel() = 0;

  // Set while the windows close; the shell's own flag, so that every window's content sees it.
  bool isFinishing = false;
};

// Unless `shell` is already finishing: marks it finishing, closes the follower panel, and on the
// queue's next turn (if the shell still exists) closes every window, clears the mark and asks the
// application to terminate.
void finishOnboarding(const std::weak_ptr<OnboardingShell>& shell, runtime::Queue& queue);

}  // namespace pandrel::screens
