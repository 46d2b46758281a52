// Two values that feed the journey journal.
//
// JourneyEventDetails: the optional details a journey event carries (a page and qualifier, a
// count, a sync stage, an HTTP status, an elapsed time). Built by its constructor, which clamps
// the count and elapsed time and drops statuses outside 100..599, or read back from JSON as stored.
//
// JourneyOperationHistory: the journey side of one operation (a sync run). Its owner feeds it named
// steps; each call returns the entries to record now, in order. A detailed history returns every
// step at once; a held-back one keeps up to 128 steps and reports them only if the operation fails
// (with a "history_gap" marker for steps it had to drop). It does no I/O and has no locks: one owner
// calls it, one call at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_coding.h"
#include "core/raw_value_enum.h"
#include "journeys/screenshot_page.h"
#include "runtime/clock.h"

namespace pandrel::journeys {

class JourneyEventDetails {
 public:
  enum class Stage { prepare, materializeInventory, uploadParts, finalize, persist };

  static constexpr std::int64_t kMaxCount = 2'000'000'000;
  static constexpr std::int64_t kMaxElapsedMs = 86'400'000;

  JourneyEventDetails(std::optional<Stage> stage = std::nullopt, std::optional<std::int64_t> status = std::nullopt,
                      std::optional<std::int64_t> elapsedMs = std::nullopt,
                      std::optional<ScreenshotPage> page = std::nullopt,
                      std::optional<ScreenshotQualifier> qualifier = std::nullopt,
                      std::optional<std::int64_t> count = std::nullopt);

  const std::optional<ScreenshotPage>& page() const { return page_; }
  const std::optional<ScreenshotQualifier>& qualifier() const { return qualifier_; }
  const std::optional<std::int64_t>& count() const { return count_; }
  const std::optional<Stage>& stage() const { return stage_; }
  const std::optional<std::int64_t>& status() const { return status_; }
  const std::optional<std::int64_t>& elapsedMs() const { return elapsedMs_; }

  // {"page", "qualifier", "count", "stage", "status", "elapsedMs"}, each only when present; read
  // back without clamping, unknown keys ignored.
  static JourneyEventDetails decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;

  friend bool operator==(const JourneyEventDetails&, const JourneyEventDetails&) = default;

 private:
  struct Unclamped {};
  JourneyEventDetails(Unclamped) {}

  std::optional<ScreenshotPage> page_;
  std::optional<ScreenshotQualifier> qualifier_;
  std::optional<std::int64_t> count_;
  std::optional<Stage> stage_;
  std::optional<std::int64_t> status_;
  std::optional<std::int64_t> elapsedMs_;
};

class JourneyOperationHistory {
 public:
  static constexpr std::size_t kMaxPending = 128;

  struct Entry {
    std::string name;
    runtime::Date occurredAt;
    std::optional<JourneyEventDetails> details;
    std::optional<std::string> sentryTraceId;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  enum class Outcome { completed, failed, cancelled };

  JourneyOperationHistory(bool detailed, runtime::Date startedAt, std::optional<std::string> sentryTraceId);

  // A step: returned at once when detailed, else held back (or dropped past 128). The trace id goes
  // only on "operation_started". Nothing after finish().
  std::vector<Entry> record(const std::string& name, runtime::Date at,
                            std::optional<JourneyEventDetails> details = std::nullopt);

  // Ends the operation: the closing entry ("operation_completed", "operation_failed" or
  // "operation_cancelled", with the stage and the elapsed milliseconds), preceded on failure of a
  // held-back history by the held steps and a "history_gap" marker when steps were dropped.
  std::vector<Entry> finish(Outcome outcome, runtime::Date at, std::optional<JourneyEventDetails::Stage> stage);

  bool detailed() const { return detailed_; }
  runtime::Date startedAt() const { return startedAt_; }
  const std::optional<std::string>& traceId() const { return traceId_; }
  const std::vector<Entry>& pending() const { return pending_; }
  const std::optional<runtime::Date>& gapAt() const { return gapAt_; }
  bool finished() const { return finished_; }

 private:
  bool detailed_;
  runtime::Date startedAt_;
  std::optional<std::string> traceId_;
  std::vector<Entry> pending_;
  std::optional<runtime::Date> gapAt_;
  bool finished_ = false;
};

}  // namespace pandrel::journeys

namespace pandrel {
PANDREL_RAW_VALUES(journeys::JourneyEventDetails::Stage, "JourneyEventDetails.Stage", "prepare",
                   "materialize_inventory", "upload_parts", "finalize", "persist");
}  // namespace pandrel
