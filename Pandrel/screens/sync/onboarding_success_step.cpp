/*
 * Turns a press into a report request, and the report's arrival into a clipboard write plus a
 * timed flag; the write happens even when the step is gone, while the flag needs a live step.
 */
#include "sync/onboarding_success_step.h"

#include <utility>

#include "runtime/main_queue.h"

namespace pandrel::screens {

// dependencies_ is declared before queue_, so queue_ reads the moved-in member and not the emptied
// parameter.
OnboardingSuccessStep::OnboardingSuccessStep(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      queue_(dependencies_.queue ? dependencies_.queue : runtime::mainQueuePtr()) {}

OnboardingSuccessStep::~OnboardingSuccessStep() { copyResetTask_.cancel(); }

void OnboardingSuccessStep::copyDebug() {
  const std::weak_ptr<OnboardingSuccessStep*> self = self_;
  // Copied into the callback because the step may be destroyed before the report arrives.
  const ClipboardWriter writeClipboard = dependencies_.writeClipboard;
  dependencies_.reportProvider([self, writeClipboard](std::string report) {
    writeClipboard(report);
    if (const auto step = self.lock()) (*step)->copyFinished();
  });
}

void OnboardingSuccessStep::copyFinished() {
  setDidCopyDebug(true);
  copyResetTask_.cancel();
  // The step is destroyed on this queue, and its destructor cancels the task first.
  copyResetTask_ = queue_->after(kCopiedDuration, [this] {
    copyResetTask_ = {};
    setDidCopyDebug(false);
  });
}

void OnboardingSuccessStep::disappear() {
  copyResetTask_.cancel();
  copyResetTask_ = {};
}

void OnboardingSuccessStep::setDidCopyDebug(bool value) {
  if (value == didCopyDebug_) return;
  didCopyDebug_ = value;
  if (dependencies_.didCopyDebugChanged) dependencies_.didCopyDebugChanged();
}

}  // namespace pandrel::screens
