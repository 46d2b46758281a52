// What every sync run tells the service when it ends: SyncRunReport, a cleaned and bounded value
// (platform, journey session, app build, OS version, trigger, outcome, mode, trace id, counts,
// payload size, total time, the time of each phase, record and part counts). Its values follow the
// rules of sync_report_values.h; sending is sync_report_senders.h.
//
// Plain values, safe from any thread. As with the failure report, the journey session id comes
// from the calling task, so the report is built on the sync run's task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/raw_value_enum.h"
#include "journeys/sync_failure_report.h"

namespace pandrel::journeys {

class SyncRunReport {
 public:
  // Wire value: the case's position plus one.
  enum class Outcome { success, failure, cancelled };
  enum class Mode { full, delta };

  static constexpr std::int64_t maxMs = 86'400'000;
  static constexpr std::int64_t maxCount = 1'000'000'000;
  static constexpr std::int64_t maxBytes = 1'000'000'000'000;
  static constexpr std::size_t maxTraceIdLength = 64;

  // The time of each phase, in milliseconds, each clamped to 0 ... maxMs; an absent optional
  // stays absent (and differs from a present 0).
  class Timings {
   public:
    Timings(std::int64_t addressbookMs, std::int64_t conversationsMs, std::int64_t messagesMs,
            std::int64_t serializationMs, std::int64_t uploadMs, std::optional<std::int64_t> bundleBuildMs,
            std::optional<std::int64_t> persistMs);

    std::int64_t addressbookMs() const { return addressbookMs_; }
    std::int64_t conversationsMs() const { return conversationsMs_; }
    std::int64_t messagesMs() const { return messagesMs_; }
    std::int64_t serializationMs() const { return serializationMs_; }
    std::int64_t uploadMs() const { return uploadMs_; }
    std::optional<std::int64_t> bundleBuildMs() const { return bundleBuildMs_; }
    std::optional<std::int64_t> persistMs() const { return persistMs_; }

    friend bool operator==(const Timings&, const Timings&) = default;

   private:
    std::int64_t addressbookMs_;
    std::int64_t conversationsMs_;
    std::int64_t messagesMs_;
    std::int64_t serializationMs_;
    std::int64_t uploadMs_;
    std::optional<std::int64_t> bundleBuildMs_;
    std::optional<std::int64_t> persistMs_;
  };

  // What the caller gives, in the report's order (the journey session id comes from the task).
  struct Input {
    SyncFailurePlatform platform = SyncFailurePlatform::macos;
    std::string appBuild;
    std::string osVersion;
    std::string trigger;
    Outcome outcome = Outcome::success;
    Mode mode = Mode::full;
    std::optional<std::string> traceId;
    std::int64_t conversations = 0;
    std::int64_t messages = 0;
    std::int64_t payloadBytes = 0;
    std::int64_t totalMs = 0;
    Timings timings{0, 0, 0, 0, 0, std::nullopt, std::nullopt};
    std::optional<std::int64_t> recordCount;
    std::optional<std::int64_t> partCount;
  };

  // Cleans and bounds every field: app build (text rule, 32), OS version (text rule, 64), trigger
  // (token rule, 48), trace id (text rule, 64; absent stays absent); counts to 0 ... maxCount,
  // payload bytes to 0 ... maxBytes, total time to 0 ... maxMs; record and part counts to
  // 0 ... maxCount when present. The journey session id is JourneyCorrelation::reportSessionId(trace
  // id as given). Never fails.
  explicit SyncRunReport(Input input);

  SyncFailurePlatform platform() const { return platform_; }
  const std::optional<std::string>& journeySessionId() const { return journeySessionId_; }
  const std::string& appBuild() const { return appBuild_; }
  const std::string& osVersion() const { return osVersion_; }
  const std::string& trigger() const { return trigger_; }
  Outcome outcome() const { return outcome_; }
  Mode mode() const { return mode_; }
  const std::optional<std::string>& traceId() const { return traceId_; }
  std::int64_t conversations() const { return conversations_; }
  std::int64_t messages() const { return messages_; }
  std::int64_t payloadBytes() const { return payloadBytes_; }
  std::int64_t totalMs() const { return totalMs_; }
  const Timings& timings() const { return timings_; }
  std::optional<std::int64_t> recordCount() const { return recordCount_; }
  std::optional<std::int64_t> partCount() const { return partCount_; }

  friend bool operator==(const SyncRunReport&, const SyncRunReport&) = default;

 private:
  SyncFailurePlatform platform_;
  std::optional<std::string> journeySessionId_;
  std::string appBuild_;
  std::string osVersion_;
  std::string trigger_;
  Outcome outcome_;
  Mode mode_;
  std::optional<std::string> traceId_;
  std::int64_t conversations_;
  std::int64_t messages_;
  std::int64_t payloadBytes_;
  std::int64_t totalMs_;
  Timings timings_;
  std::optional<std::int64_t> recordCount_;
  std::optional<std::int64_t> partCount_;
};

}  // namespace pandrel::journeys

namespace pandrel {
PANDREL_RAW_VALUES(journeys::SyncRunReport::Outcome, "SyncRunReport.Outcome", "success", "failure", "cancelled");
PANDREL_RAW_VALUES(journeys::SyncRunReport::Mode, "SyncRunReport.Mode", "full", "delta");
}  // namespace pandrel
