// The success screen's "Copy Debug": each press asks for the diagnostics report; when it comes, the
// clipboard is cleared and given the report as its only content, and the button reads "Copied" until
// 1.4 s after the last copy that finished (each finished copy restarts the period). Presses are not
// tracked: two quick presses run two copies. Leaving the screen cancels the pending reset; a copy that
// finishes after the step is gone still fills the clipboard but changes no state.
//
// Threads: the main queue; every member runs there, and the report provider calls back there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "runtime/cancel_handle.h"
#include "runtime/queue.h"

namespace pandrel::screens {

class OnboardingSuccessStep {
 public:
  static constexpr runtime::Duration kCopiedDuration = std::chrono::milliseconds(1400);

  // Produces the diagnostics report text, later, by calling `done` on the main queue. It cannot fail.
  using ReportProvider = std::function<void(std::function<void(std::string report)> done)>;
  // Clears the clipboard, then sets `text` as its plain text.
  using ClipboardWriter = std::function<void(const std::string& text)>;

  struct Dependencies {
    ReportProvider reportProvider;
    ClipboardWriter writeClipboard;
    // Called after each change of didCopyDebug().
    std::function<void()> didCopyDebugChanged;
    // Default: the main queue.
    std::shared_ptr<runtime::Queue> queue;
  };

  explicit OnboardingSuccessStep(Dependencies dependencies);
  ~OnboardingSuccessStep();
  OnboardingSuccessStep(const OnboardingSuccessStep&) = delete;
  OnboardingSuccessStep& operator=(const OnboardingSuccessStep&) = delete;

  // The "Copy Debug" press.
  void copyDebug();
  // The screen leaves: the pending reset is cancelled.
  void disappear();

  // A copy has just finished: the button reads "Copied".
  bool didCopyDebug() const { return didCopyDebug_; }
  bool hasPendingReset() const { return copyResetTask_.valid(); }

 private:
  void copyFinished();
  void setDidCopyDebug(bool value);

  const Dependencies dependencies_;
  const std::shared_ptr<runtime::Queue> queue_;
  bool didCopyDebug_ = false;
  runtime::CancelHandle copyResetTask_;
  // Reached weakly by copies in flight, which outlive the step.
  std::shared_ptr<OnboardingSuccessStep*> self_ = std::make_shared<OnboardingSuccessStep*>(this);
};

}  // namespace pandrel::screens
