#include "journeys/sync_run_report.h"

#include <algorithm>
#include <utility>

#include "journeys/journey_correlation.h"

namespace pandrel::journeys {
namespace {

std::int64_t bounded(std::int64_t value, std::int64_t max) { return std::clamp<std::int64_t>(value, 0, max); }

std::optional<std::int64_t> bounded(std::optional<std::int64_t> value, std::int64_t max) {
  if (!value) return std::nullopt;
  return bounded(*value, max);
}

}  // namespace

SyncRunReport::Timings::Timings(std::int64_t addressbookMs, std::int64_t conversationsMs, std::int64_t messagesMs,
                                std::int64_t serializationMs, std::int64_t uploadMs,
                                std::optional<std::int64_t> bundleBuildMs, std::optional<std::int64_t> persistMs)
    : addressbookMs_(bounded(addressbookMs, maxMs)),
      conversationsMs_(bounded(conversationsMs, maxMs)),
      messagesMs_(bounded(messagesMs, maxMs)),
      serializationMs_(bounded(serializationMs, maxMs)),
      uploadMs_(bounded(uploadMs, maxMs)),
      bundleBuildMs_(bounded(bundleBuildMs, maxMs)),
      persistMs_(bounded(persistMs, maxMs)) {}

SyncRunReport::SyncRunReport(Input input)
    : platform_(input.platform),
      journeySessionId_(JourneyCorrelation::shared().reportSessionId(input.traceId)),
      appBuild_(reportTextScalarFilter(input.appBuild, SyncFailureReport::maxAppBuildLength)),
      osVersion_(reportTextScalarFilter(input.osVersion, SyncFailureReport::maxOSVersionLength)),
      trigger_(reportTriggerToken(input.trigger, SyncFailureReport::maxTriggerLength)),
      outcome_(input.outcome),
      mode_(input.mode),
      traceId_(input.traceId ? std::optional(reportTextScalarFilter(*input.traceId, maxTraceIdLength)) : std::nullopt),
      conversations_(bounded(input.conversations, maxCount)),
      messages_(bounded(input.messages, maxCount)),
      payloadBytes_(bounded(input.payloadBytes, maxBytes)),
      totalMs_(bounded(input.totalMs, maxMs)),
      timings_(std::move(input.timings)),
      recordCount_(bounded(input.recordCount, maxCount)),
      partCount_(bounded(input.partCount, maxCount)) {}

}  // namespace pandrel::journeys
