#include "onboarding_shell.h"

namespace pandrel::screens {

void finishOnboarding(const std::weak_ptr<OnboardingShell>& shell, runtime::Queue& queue) {
  auto strong = shell.lock();
  if (!strong || strong->isFinishing) return;
  strong->isFinishing = true;
  strong->closeFollowerPanel();
  queue.async([shell] {
    auto later = shell.lock();
    if (!later) return;
    later->closeAllWindows();
    later->isFinishing = false;
    later->terminateApplication();
  });
}

}  // namespace pandrel::screens
