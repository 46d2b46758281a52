// The onboarding flow's value copy of the engine's light message statistics: what the statistics
// step, the stamp cards and the diagnostics report read. Absent where it is read means the
// statistics are not ready yet. The fields follow the engine record's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pandrel::engine {
struct LightweightMessageStats;
}

namespace pandrel::onboarding {

// One of the most frequent words.
struct OnboardingTopWord {
  std::string word;
  std::uint64_t count = 0;
  friend bool operator==(const OnboardingTopWord&, const OnboardingTopWord&) = default;
};

// One year of the per-year counts.
struct OnboardingYearMessageCount {
  std::int32_t year = 0;
  std::uint64_t messageCount = 0;
  friend bool operator==(const OnboardingYearMessageCount&, const OnboardingYearMessageCount&) = default;
};

struct OnboardingMessageStatsSummary {
  bool success = false;
  std::uint64_t totalSentMessages = 0;
  std::optional<std::string> topContactHandle;
  std::optional<std::string> topContactDisplayName;
  std::optional<std::uint64_t> topContactMessageCount;
  std::vector<std::uint8_t> topContactAvatarData;  // empty when there is no picture
  std::uint64_t scannedMessages = 0;
  std::uint64_t uniqueWords = 0;
  std::vector<OnboardingTopWord> topWords;        // the engine's order
  std::optional<std::int64_t> firstMessageAtMs;    // milliseconds since 1 January 1970
  std::uint64_t uniqueContactCount = 0;
  std::vector<OnboardingYearMessageCount> messagesPerYear;  // the engine's order
  std::uint64_t sentCountMs = 0;
  std::uint64_t topContactMs = 0;
  std::uint64_t wordsMs = 0;
  std::uint64_t totalMs = 0;
  std::optional<std::string> errorMessage;  // the engine's failure text
  friend bool operator==(const OnboardingMessageStatsSummary&, const OnboardingMessageStatsSummary&) = default;

  // A copy of every field of the engine's record, both lists in the engine's order. Defined in the
  // onboarding library (pandrel_onboarding).
  static OnboardingMessageStatsSummary from(const engine::LightweightMessageStats& stats);
  // The summary published when no Messages database path is known: not a success, nothing counted,
  // and the error "We couldn't locate the Messages database on this Mac.". Made once, then shared.
  static const OnboardingMessageStatsSummary& databaseNotFound();
};

}  // namespace pandrel::onboarding
