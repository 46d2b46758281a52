/*
 * Holds the details of a journey event within fixed limits and decides which entries of an
 * operation reach the journal. A detailed history passes each entry straight on; a brief one holds
 * entries back and releases them just when the operation fails, so a successful run leaves a
 * single closing entry. Entries are recorded first and the history is finished once, after which
 * both calls return nothing.
 */
#include "journeys/journey_event_details.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pandrel::journeys {

// Count and elapsed time are pulled into range, so a count of -5 becomes 0, but a status outside
// 100 to 599 is dropped, since the nearest valid code would be a false answer.
JourneyEventDetails::JourneyEventDetails(std::optional<Stage> stage, std::optional<std::int64_t> status,
                                         std::optional<std::int64_t> elapsedMs, std::optional<ScreenshotPage> page,
                                         std::optional<ScreenshotQualifier> qualifier, std::optional<std::int64_t> count)
    : page_(page), qualifier_(qualifier), stage_(stage) {
  if (count) count_ = std::clamp<std::int64_t>(*count, 0, kMaxCount);
  if (status && *status >= 100 && *status <= 599) status_ = status;
  if (elapsedMs) elapsedMs_ = std::clamp<std::int64_t>(*elapsedMs, 0, kMaxElapsedMs);
}

JourneyEventDetails JourneyEventDetails::decode(const coding::JSONValueReader& reader) {
  const coding::JSONObjectReader object = reader.readObject();
  // Skips the constructor's limits, so the fields come back as they were stored, whatever their
  // range.
  JourneyEventDetails details{Unclamped{}};
  details.page_ = object.decodeIfPresent<ScreenshotPage>("page");
  details.qualifier_ = object.decodeIfPresent<ScreenshotQualifier>("qualifier");
  details.count_ = object.decodeIfPresent<std::int64_t>("count");
  details.stage_ = object.decodeIfPresent<Stage>("stage");
  details.status_ = object.decodeIfPresent<std::int64_t>("status");
  details.elapsedMs_ = object.decodeIfPresent<std::int64_t>("elapsedMs");
  return details;
}

void JourneyEventDetails::encode(coding::JSONValueWriter& writer) const {
  coding::JSONObjectWriter object = writer.writeObject();
  object.encodeIfPresent("page", page_);
  object.encodeIfPresent("qualifier", qualifier_);
  object.encodeIfPresent("count", count_);
  object.encodeIfPresent("stage", stage_);
  object.encodeIfPresent("status", status_);
  object.encodeIfPresent("elapsedMs", elapsedMs_);
}

JourneyOperationHistory::JourneyOperationHistory(bool detailed, runtime::Date startedAt,
                                                 std::optional<std::string> sentryTraceId)
    : detailed_(detailed), startedAt_(startedAt), traceId_(std::move(sentryTraceId)) {}

// Returns what the caller should journal now: the entry itself when detailed, otherwise an empty
// list while the entry waits for finish().
std::vector<JourneyOperationHistory::Entry> JourneyOperationHistory::record(const std::string& name, runtime::Date at,
                                                                            std::optional<JourneyEventDetails> details) {
  if (finished_) return {};
  Entry entry{name, at, std::move(details), name == "operation_started" ? traceId_ : std::nullopt};
  if (detailed_) return {std::move(entry)};
  if (pending_.size() >= kMaxPending) {
    // Keeps the time of the first entry that found no room; later ones are dropped without moving
    // it.
    if (!gapAt_) gapAt_ = at;
    return {};
  }
  pending_.push_back(std::move(entry));
  return {};
}

// Ends the history and returns the last entries to journal, oldest first. A second call returns
// nothing, so an operation gets one closing entry.
std::vector<JourneyOperationHistory::Entry> JourneyOperationHistory::finish(
    Outcome outcome, runtime::Date at, std::optional<JourneyEventDetails::Stage> stage) {
  if (finished_) return {};
  finished_ = true;

  // Seconds times 1000, clamped to 0..24 h, then truncated.
  const double seconds = std::chrono::duration<double>(at - startedAt_).count();
  // Clamping before the conversion keeps the value in integer range, and an end before the start
  // counts as 0. Truncation then turns 1500.9 ms into 1500.
  const double milliseconds = std::clamp(seconds * 1000.0, 0.0, static_cast<double>(JourneyEventDetails::kMaxElapsedMs));
  const auto elapsed = static_cast<std::int64_t>(std::trunc(milliseconds));

  // Indexed by the outcome's numeric value, so the order here must follow the order of Outcome's
  // enumerators.
  static constexpr std::array<const char*, 3> kClosingNames = {"operation_completed", "operation_failed",
                                                               "operation_cancelled"};
  Entry closing{kClosingNames[static_cast<std::size_t>(outcome)], at, JourneyEventDetails(stage, std::nullopt, elapsed),
                traceId_};

  std::vector<Entry> entries;
  if (!detailed_ && outcome == Outcome::failed) {
    entries = std::move(pending_);
    // The gap goes behind the held entries because the dropped ones came after them, and before
    // the closing entry. It carries the time of the first loss.
    if (gapAt_) entries.push_back(Entry{"history_gap", *gapAt_, std::nullopt, std::nullopt});
  }
  // Drops the held entries of an operation that did not fail, and leaves the list empty after the
  // move above.
  pending_.clear();
  entries.push_back(std::move(closing));
  return entries;
}

}  // namespace pandrel::journeys
