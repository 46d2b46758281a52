// InsightsGenerationReport: one generation of conversation insights (asked for or not, on sample
// data or not, messages in the thread and selected, failed semantic queries, the total and each
// stage's time in milliseconds); InsightsGenerationFailure: why a generation failed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "analytics/analytics_properties.h"
#include "core/raw_value_enum.h"

namespace pandrel::analytics {

class InsightsGenerationReport {
 public:
  InsightsGenerationReport(bool userInitiated, bool sample) : userInitiated_(userInitiated), sample_(sample) {}

  bool userInitiated() const { return userInitiated_; }
  bool sample() const { return sample_; }

  std::optional<std::int64_t> threadMessages;
  std::optional<std::int64_t> selectedMessages;
  std::optional<std::int64_t> semanticFailedQueries;
  std::int64_t totalMs = 0;
  std::optional<std::int64_t> contextMs;
  std::optional<std::int64_t> transcriptFetchMs;
  std::optional<std::int64_t> metricsMs;
  std::optional<std::int64_t> phraseCandidatesMs;
  std::optional<std::int64_t> phraseNominationMs;
  std::optional<std::int64_t> phraseLibraryCountMs;
  std::optional<std::int64_t> phraseExamplesMs;
  std::optional<std::int64_t> evidenceMs;
  std::optional<std::int64_t> evidenceSearchMs;
  std::optional<std::int64_t> serverMs;
  std::optional<std::int64_t> persistMs;

  // "is_user_initiated", "is_sample" and "total_ms" always; every other field when present.
  AnalyticsProperties analyticsProperties() const;

  friend bool operator==(const InsightsGenerationReport&, const InsightsGenerationReport&) = default;

 private:
  bool userInitiated_;
  bool sample_;
};

enum class InsightsGenerationFailure {
  cancelled, timedOut, network, limitReached, server, notAuthenticated, emptyThread, other
};

}  // namespace pandrel::analytics

namespace pandrel {
PANDREL_RAW_VALUES(analytics::InsightsGenerationFailure, "InsightsGenerationFailure", "cancelled", "timed_out",
                   "network", "limit_reached", "server", "not_authenticated", "empty_thread", "other");
}  // namespace pandrel
