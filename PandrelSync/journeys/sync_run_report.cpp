/*
 * Builds the run report entirely in constructor initialisers, so a finished report already holds
 * filtered texts and numbers inside their limits. Phase times take an earlier step: Timings clamps
 * them when the caller constructs it, and the report then moves them in as they are.
 */
#include "journeys/sync_run_report.h"

#include <utility>

#include "journeys/journey_correlation.h"
#include "journeys/sync_report_values.h"

namespace pandrel::journeys {

// The last two phases go through the optional overload, so -1 becomes a present 0 while an absent
// value stays absent.
SyncRunReport::Timings::Timings(std::int64_t addressbookMs, std::int64_t conversationsMs, std::int64_t messagesMs,
                                std::int64_t serializationMs, std::int64_t uploadMs,
                                std::optional<std::int64_t> bundleBuildMs, std::optional<std::int64_t> persistMs)
    : addressbookMs_(reportBounded(addressbookMs, maxMs)),
      conversationsMs_(reportBounded(conversationsMs, maxMs)),
      messagesMs_(reportBounded(messagesMs, maxMs)),
      serializationMs_(reportBounded(serializationMs, maxMs)),
      uploadMs_(reportBounded(uploadMs, maxMs)),
      bundleBuildMs_(reportBounded(bundleBuildMs, maxMs)),
      persistMs_(reportBounded(persistMs, maxMs)) {}

// The session lookup gets the trace id as given, not the filtered and cut copy kept in traceId_.
// Text limits come from SyncFailureReport, so both reports cut these fields at the same length.
SyncRunReport::SyncRunReport(Input input)
    : platform_(input.platform),
      journeySessionId_(JourneyCorrelation::shared().reportSessionId(input.traceId)),
      appBuild_(reportTextScalarFilter(input.appBuild, SyncFailureReport::maxAppBuildLength)),
      osVersion_(reportTextScalarFilter(input.osVersion, SyncFailureReport::maxOSVersionLength)),
      trigger_(reportTriggerToken(input.trigger, SyncFailureReport::maxTriggerLength)),
      outcome_(input.outcome),
      mode_(input.mode),
      traceId_(reportOptionalTextScalarFilter(input.traceId, maxTraceIdLength)),
      conversations_(reportBounded(input.conversations, maxCount)),
      messages_(reportBounded(input.messages, maxCount)),
      payloadBytes_(reportBounded(input.payloadBytes, maxBytes)),
      totalMs_(reportBounded(input.totalMs, maxMs)),
      timings_(std::move(input.timings)),
      recordCount_(reportBounded(input.recordCount, maxCount)),
      partCount_(reportBounded(input.partCount, maxCount)) {}

}  // namespace pandrel::journeys
