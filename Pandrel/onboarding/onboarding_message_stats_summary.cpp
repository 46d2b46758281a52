/*
 * Converts the engine's statistics record into the onboarding flow's own value, which can then be
 * kept and compared without the engine's types. The two lists are rebuilt element by element, and
 * the other fields are assigned straight across. A separate fixed value stands for a database that
 * wasn't found.
 */
#include "onboarding/onboarding_message_stats_summary.h"

#include "engine/records.h"

namespace pandrel::onboarding {

OnboardingMessageStatsSummary OnboardingMessageStatsSummary::from(const engine::LightweightMessageStats& stats) {
  // The fields are copied by hand, so one added to both records keeps its default here until it
  // gets a line too.
  OnboardingMessageStatsSummary summary;
  summary.success = stats.success;
  summary.totalSentMessages = stats.totalSentMessages;
  summary.topContactHandle = stats.topContactHandle;
  summary.topContactDisplayName = stats.topContactDisplayName;
  summary.topContactMessageCount = stats.topContactMessageCount;
  summary.topContactAvatarData = stats.topContactAvatarData;
  summary.scannedMessages = stats.scannedMessages;
  summary.uniqueWords = stats.uniqueWords;
  summary.topWords.reserve(stats.topWords.size());
  for (const engine::WordFrequency& word : stats.topWords) summary.topWords.push_back({word.word, word.count});
  summary.firstMessageAtMs = stats.firstMessageAtMs;
  summary.uniqueContactCount = stats.uniqueContactCount;
  summary.messagesPerYear.reserve(stats.messagesPerYear.size());
  for (const engine::YearMessageCount& year : stats.messagesPerYear) {
    summary.messagesPerYear.push_back({year.year, year.messageCount});
  }
  summary.sentCountMs = stats.sentCountMs;
  summary.topContactMs = stats.topContactMs;
  summary.wordsMs = stats.wordsMs;
  summary.totalMs = stats.totalMs;
  summary.errorMessage = stats.errorMessage;
  return summary;
}

const OnboardingMessageStatsSummary& OnboardingMessageStatsSummary::databaseNotFound() {
  // Built on first use, once even if several threads ask together, and never deleted, so the
  // reference stays valid during shutdown.
  static const auto* summary = [] {
    auto* made = new OnboardingMessageStatsSummary();
    made->errorMessage = "We couldn't locate the Messages database on this Mac.";
    return made;
  }();
  return *summary;
}

}  // namespace pandrel::onboarding
