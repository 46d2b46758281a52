/*
 * Flattens one insights run into a property map: the two flags and the total are seeded for every
 * report, then the optional counts and stage times are added where they were recorded.
 */
#include "analytics/insights_generation_report.h"

namespace pandrel::analytics {

AnalyticsProperties InsightsGenerationReport::analyticsProperties() const {
  AnalyticsProperties properties = {
      {"is_user_initiated", userInitiated_}, {"is_sample", sample_}, {"total_ms", totalMs}};
  // From here on an absent value leaves its key out, while a recorded 0 is still written:
  // contextMs of 0 gives "context_ms": 0, so "not measured" stays distinct from "took no time".
  putIfPresent(properties, "thread_messages", threadMessages);
  putIfPresent(properties, "selected_messages", selectedMessages);
  putIfPresent(properties, "semantic_failed_queries", semanticFailedQueries);
  putIfPresent(properties, "context_ms", contextMs);
  putIfPresent(properties, "transcript_fetch_ms", transcriptFetchMs);
  putIfPresent(properties, "metrics_ms", metricsMs);
  putIfPresent(properties, "phrase_candidates_ms", phraseCandidatesMs);
  putIfPresent(properties, "phrase_nomination_ms", phraseNominationMs);
  putIfPresent(properties, "phrase_library_count_ms", phraseLibraryCountMs);
  putIfPresent(properties, "phrase_examples_ms", phraseExamplesMs);
  putIfPresent(properties, "evidence_ms", evidenceMs);
  putIfPresent(properties, "evidence_search_ms", evidenceSearchMs);
  putIfPresent(properties, "server_ms", serverMs);
  putIfPresent(properties, "persist_ms", persistMs);
  return properties;
}

}  // namespace pandrel::analytics
