// The onboarding flow's value copy of the engine's light message statistics: what the statistics
// step, the stamp cards and the diagnostics report read. Absent where it is read means the
// statistics are not ready yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pandrel::onboarding {

// One year of the per-year counts.
struct OnboardingYearMessageCount {
  std::int32_t year = 0;
  std::uint64_t messageCount = 0;
  friend bool operator==(const OnboardingYearMessageCount&, const OnboardingYearMessageCount&) = default;
};

struct OnboardingMessageStatsSummary {
  bool success = false;
  std::optional<std::string> errorMessage;  // the engine's failure text
  std::uint64_t totalSentMessages = 0;
  std::uint64_t scannedMessages = 0;
  std::uint64_t uniqueWords = 0;
  std::uint64_t uniqueContactCount = 0;
  std::optional<std::string> topContactHandle;
  std::optional<std::string> topContactDisplayName;
  std::optional<std::uint64_t> topContactMessageCount;
  std::vector<std::uint8_t> topContactAvatarData;  // empty when there is no picture
  std::optional<std::int64_t> firstMessageAtMs;    // milliseconds since 1 January 1970
  std::vector<OnboardingYearMessageCount> messagesPerYear;
  std::uint64_t sentCountMs = 0;
  std::uint64_t topContactMs = 0;
  std::uint64_t wordsMs = 0;
  std::uint64_t totalMs = 0;
  friend bool operator==(const OnboardingMessageStatsSummary&, const OnboardingMessageStatsSummary&) = default;
};

}  // namespace pandrel::onboarding
