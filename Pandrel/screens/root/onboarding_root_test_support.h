// Test doubles of the onboarding root: a virtual-time main queue and a shell that records its calls.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "onboarding_shell.h"
#include "runtime/clock.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"

namespace pandrel::screens::testing {

struct VirtualMainQueue {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<runtime::ManualQueue> queue = std::make_shared<runtime::ManualQueue>(clock);
  runtime::ScopedMainQueue installed{queue};

  void advance(double seconds) { clock->advance(runtime::durationFromSeconds(seconds)); }
};

class RecordingShell final : public OnboardingShell {
 public:
  std::vector<std::pair<onboarding::OnboardingStep, double>> holds;
  int windowsClosed = 0;
  int terminations = 0;
  int followerPanelClosed = 0;

  void holdAuxiliaryFade(onboarding::OnboardingStep step, double seconds) override { holds.emplace_back(step, seconds); }
  void closeAllWindows() override { ++windowsClosed; }
  void terminateApplication() override { ++terminations; }
  void closeFollowerPanel() override { ++followerPanelClosed; }
};

}  // namespace pandrel::screens::testing
