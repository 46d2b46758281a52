/*
 * Maps phases to raw values and spoken names through one table and one switch; the QML-facing
 * methods delegate to the free functions, so both sides share the same mapping.
 */
#include "onboarding_progress_phase.h"

namespace pandrel::screens {

std::optional<OnboardingProgressPhase> onboardingProgressPhase(int rawValue) {
  for (const OnboardingProgressPhase phase : kAllOnboardingProgressPhases) {
    // The qualifier is needed because the parameter hides the function of the same name.
    if (screens::rawValue(phase) == rawValue) return phase;
  }
  return std::nullopt;
}

std::string_view spokenName(OnboardingProgressPhase phase) {
  switch (phase) {
    case OnboardingProgressPhase::mac:
      return "Mac setup";
    case OnboardingProgressPhase::messages:
      return "Messages";
    case OnboardingProgressPhase::iPhone:
      return "iPhone setup";
    case OnboardingProgressPhase::sync:
      return "Sync";
  }
  // Reached only by a value cast from outside the enumerators.
  return {};
}

QList<int> OnboardingProgressPhaseNames::allCases() const {
  QList<int> raw;
  for (const OnboardingProgressPhase phase : kAllOnboardingProgressPhases) raw.append(rawValue(phase));
  return raw;
}

QString OnboardingProgressPhaseNames::spokenName(int rawValue) const {
  const auto phase = onboardingProgressPhase(rawValue);
  if (!phase) return {};
  const std::string_view name = screens::spokenName(*phase);
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace pandrel::screens
