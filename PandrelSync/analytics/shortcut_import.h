// Two values of the shortcut-import telemetry.
//
// ShortcutImportContext says which import a shortcut event belongs to (import and run ids, the
// shortcut's variant and protocol, the two-lane switch and the tuning that applies).
//
// ShortcutLeftOutRows tallies the rows a shortcut run left out, by reason, and the windows whose
// target dates did not match, by kind; without a mismatch map, mismatches are not tracked at all.
// Its JSON form: {"counts": {reason: n}, "mismatchedWindows": {kind: n}}, the second only when
// tracked; an unknown reason or kind is data corrupted.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "analytics/analytics_event_vocabulary.h"
#include "analytics/analytics_properties.h"
#include "core/json_coding.h"

namespace pandrel::analytics {

struct ShortcutImportContext {
  std::optional<std::string> importID;
  std::optional<std::string> runID;
  ProductAnalyticsEventVocabulary::ShortcutVariant variant = ProductAnalyticsEventVocabulary::ShortcutVariant::current;
  std::optional<std::int64_t> protocolVersion;
  bool twoLanesEnabled = false;
  std::optional<std::string> tuningID;
  std::optional<std::int64_t> tuningBucket;

  // The property keys that carry identifiers.
  static const std::set<std::string>& idPropertyNames();

  // "shortcut_variant" and "is_two_lanes_enabled" always; "import_id", "run_id",
  // "shortcut_protocol", "tuning_id", "tuning_bucket" when present.
  AnalyticsProperties analyticsProperties() const;

  friend bool operator==(const ShortcutImportContext&, const ShortcutImportContext&) = default;
};

class ShortcutLeftOutRows {
 public:
  enum class Reason { undated, unstoredReaction, untargetedReaction, unplacedSender };
  // "short" and "long"; the cases carry a trailing underscore because the words are C++ keywords.
  enum class TargetDatesMismatch { short_, long_ };

  // Counts empty; mismatches tracked, none yet.
  ShortcutLeftOutRows() = default;
  ShortcutLeftOutRows(std::map<Reason, std::int64_t> counts,
                      std::optional<std::map<TargetDatesMismatch, std::int64_t>> mismatchedWindows)
      : counts(std::move(counts)), mismatchedWindows(std::move(mismatchedWindows)) {}

  std::map<Reason, std::int64_t> counts;
  std::optional<std::map<TargetDatesMismatch, std::int64_t>> mismatchedWindows =
      std::map<TargetDatesMismatch, std::int64_t>{};

  // Adds `count` rows left out for `reason`.
  void add(std::int64_t count, Reason reason);
  // One more window of this kind, when mismatches are tracked.
  void add(TargetDatesMismatch mismatch);
  // Sums `other`'s counts into these; mismatches only when both track them.
  void add(const ShortcutLeftOutRows& other);

  // The four "left_out_<reason>" keys always (0 for a reason without rows), and
  // "target_dates_short_windows" and "target_dates_long_windows" when mismatches are tracked.
  AnalyticsProperties analyticsProperties() const;

  static ShortcutLeftOutRows decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;

  friend bool operator==(const ShortcutLeftOutRows&, const ShortcutLeftOutRows&) = default;
};

}  // namespace pandrel::analytics

namespace pandrel {
PANDREL_RAW_VALUES(analytics::ShortcutLeftOutRows::Reason, "ShortcutLeftOutRows.Reason", "undated",
                   "unstored_reaction", "untargeted_reaction", "unplaced_sender");
PANDREL_RAW_VALUES(analytics::ShortcutLeftOutRows::TargetDatesMismatch, "ShortcutLeftOutRows.TargetDatesMismatch",
                   "short", "long");
}  // namespace pandrel
