/*
 * Flattens a run report into one property map: the five constructor values first, then whatever
 * optional fields were observed, then the properties of the nested values. The nested values build
 * their own maps, which are merged in at the top level, so their keys share one namespace with the
 * report's. The slowest queued work also has a JSON form of its own.
 */
#include "analytics/shortcut_run_report.h"

namespace pandrel::analytics {

AnalyticsProperties ShortcutPendingReactionCounts::analyticsProperties() const {
  return {{"pending_reactions", pending}, {"stranded_reactions", stranded}};
}

ShortcutRunReport::SlowestWork ShortcutRunReport::SlowestWork::decode(const coding::JSONValueReader& reader) {
  const coding::JSONObjectReader object = reader.readObject();
  // Braces evaluate left to right, so when both members are unusable the error thrown is the one
  // for "kind".
  return {object.decode<QueuedWork>("kind"), object.decode<std::int64_t>("milliseconds")};
}

void ShortcutRunReport::SlowestWork::encode(coding::JSONValueWriter& writer) const {
  coding::JSONObjectWriter object = writer.writeObject();
  object.encode("kind", kind);
  object.encode("milliseconds", milliseconds);
}

AnalyticsProperties ShortcutRunReport::analyticsProperties() const {
  AnalyticsProperties properties = {
      {"end", end_}, {"source", source_}, {"phase", phase_}, {"lanes", lanes_}, {"windows", windows_}};
  // Presence decides, not the value: a stored 0 or false is reported, while an unobserved field
  // leaves no key.
  putIfPresent(properties, "messages", messages);
  putIfPresent(properties, "duration_s", durationS);
  putIfPresent(properties, "final_query_limit", finalQueryLimit);
  putIfPresent(properties, "refusals", refusals);
  putIfPresent(properties, "find_timeouts", findTimeouts);
  putIfPresent(properties, "stale_callbacks", staleCallbacks);
  putIfPresent(properties, "first_window_ms", firstWindowMs);
  putIfPresent(properties, "window_ms_p50", windowMsP50);
  putIfPresent(properties, "window_ms_max", windowMsMax);
  putIfPresent(properties, "largest_window_rows", largestWindowRows);
  // The key is "reason" although the field is `beginRefusal`; renaming the field must not change
  // it.
  putIfPresent(properties, "reason", beginRefusal);
  putIfPresent(properties, "thermal_start", thermalStart);
  putIfPresent(properties, "thermal_end", thermalEnd);
  putIfPresent(properties, "is_low_power", lowPower);
  putIfPresent(properties, "is_charging_start", chargingStart);
  putIfPresent(properties, "is_charging_end", chargingEnd);
  putIfPresent(properties, "is_owner_known", ownerKnown);
  // Kind and duration are set together, so neither key appears without the other.
  if (slowestWork) {
    properties.insert_or_assign("slowest_work", slowestWork->kind);
    properties.insert_or_assign("slowest_work_ms", slowestWork->milliseconds);
  }
  putIfPresent(properties, "last_handoff", lastHandoff);
  if (pendingReactions) mergeReplacing(properties, pendingReactions->analyticsProperties());
  // Adds six keys when the rows track mismatches and four when they do not, zero counts included.
  if (leftOutRows) mergeReplacing(properties, leftOutRows->analyticsProperties());
  putIfPresent(properties, "language", language);
  // Merged last, so under the replace rule the presence span's value stands for any key already
  // set above. A new key here or in a nested value should therefore be checked against the others.
  if (presence) mergeReplacing(properties, presence->analyticsProperties());
  return properties;
}

}  // namespace pandrel::analytics
