/*
 * Flattens the shortcut-import values into analytics properties, and carries the left-out tallies
 * to and from JSON. In memory the tallies are maps keyed by enumeration cases; the raw value texts
 * serve as JSON keys and, with a prefix, as property names. A tally may lack a case, which the
 * properties report as 0. The optional mismatch map must keep "not tracked" apart from "tracked,
 * none seen" through adding, encoding and decoding.
 */
#include "analytics/shortcut_import.h"

namespace pandrel::analytics {
namespace {

// An object keyed by an enumeration's raw values; an unknown key is data corrupted at its path.
template <typename E>
std::map<E, std::int64_t> decodeKeyedCounts(const coding::JSONObjectReader& object) {
  std::map<E, std::int64_t> counts;
  for (const std::string& key : object.allKeys()) {
    const std::optional<E> parsed = fromRawValue<E>(key);
    // One unknown key fails the whole object, so no partial tally is returned. For the key "late",
    // the error's path is "counts.late" when the object's path is "counts", and just "late" when
    // that path is empty.
    if (!parsed) {
      throw coding::JSONDecodingError(coding::JSONDecodingErrorKind::dataCorrupted,
                                      object.codingPath().empty() ? key : object.codingPath() + "." + key,
                                      "Cannot initialize " + std::string(RawValueTable<E>::typeName) +
                                          " from invalid String value " + key);
    }
    counts[*parsed] = object.decode<std::int64_t>(key);
  }
  return counts;
}

// Reads such an object while its reader (and coding path) is alive.
template <typename E>
struct KeyedCounts {
  std::map<E, std::int64_t> counts;
  static KeyedCounts decode(const coding::JSONValueReader& reader) { return {decodeKeyedCounts<E>(reader.readObject())}; }
};

template <typename E>
void encodeKeyedCounts(coding::JSONObjectWriter& parent, std::string_view key, const std::map<E, std::int64_t>& counts) {
  // Keyed by text, the entries reach the writer in alphabetical order, not case order:
  // "unplaced_sender" comes before "unstored_reaction". `emplace` drops nothing as long as the raw
  // values are distinct.
  std::map<std::string, std::int64_t> byText;
  for (const auto& [kind, count] : counts) byText.emplace(rawValue(kind), count);
  parent.encode(key, byText);
}

template <typename E>
void addCounts(std::map<E, std::int64_t>& into, const std::map<E, std::int64_t>& from) {
  // A case missing from `into` starts at 0: {undated: 2} plus {undated: 3, unplacedSender: 1}
  // gives {undated: 5, unplacedSender: 1}.
  for (const auto& [kind, count] : from) into[kind] += count;
}

}  // namespace

const std::set<std::string>& ShortcutImportContext::idPropertyNames() {
  // Must match the spelling of the keys in analyticsProperties(). "tuning_id" is not in the set.
  static const std::set<std::string> kNames = {"import_id", "run_id"};
  return kNames;
}

AnalyticsProperties ShortcutImportContext::analyticsProperties() const {
  AnalyticsProperties properties = {{"shortcut_variant", variant}, {"is_two_lanes_enabled", twoLanesEnabled}};
  putIfPresent(properties, "import_id", importID);
  putIfPresent(properties, "run_id", runID);
  putIfPresent(properties, "shortcut_protocol", protocolVersion);
  putIfPresent(properties, "tuning_id", tuningID);
  putIfPresent(properties, "tuning_bucket", tuningBucket);
  return properties;
}

// A count of 0 still creates an entry, so the value then differs under == from one without it,
// although both report the same properties.
void ShortcutLeftOutRows::add(std::int64_t count, Reason reason) { counts[reason] += count; }

void ShortcutLeftOutRows::add(TargetDatesMismatch mismatch) {
  if (mismatchedWindows) (*mismatchedWindows)[mismatch] += 1;
}

void ShortcutLeftOutRows::add(const ShortcutLeftOutRows& other) {
  addCounts(counts, other.counts);
  // Merging never switches tracking on or off: an untracked tally stays untracked, and a tracked
  // one keeps its own mismatches when `other` has none to give.
  if (mismatchedWindows && other.mismatchedWindows) addCounts(*mismatchedWindows, *other.mismatchedWindows);
}

AnalyticsProperties ShortcutLeftOutRows::analyticsProperties() const {
  AnalyticsProperties properties;
  // Walks the enumeration, not the map, so that reasons without an entry are reported too.
  for (const Reason reason : allCases<Reason>()) {
    const auto found = counts.find(reason);
    properties.insert_or_assign("left_out_" + std::string(rawValue(reason)), found == counts.end() ? 0 : found->second);
  }
  if (mismatchedWindows) {
    for (const TargetDatesMismatch kind : allCases<TargetDatesMismatch>()) {
      const auto found = mismatchedWindows->find(kind);
      properties.insert_or_assign("target_dates_" + std::string(rawValue(kind)) + "_windows",
                                  found == mismatchedWindows->end() ? 0 : found->second);
    }
  }
  return properties;
}

ShortcutLeftOutRows ShortcutLeftOutRows::decode(const coding::JSONValueReader& reader) {
  const coding::JSONObjectReader object = reader.readObject();
  ShortcutLeftOutRows rows;
  rows.counts = object.decode<KeyedCounts<Reason>>("counts").counts;
  // Needed because a default-constructed value already tracks mismatches with an empty map;
  // without the reset, JSON lacking the key would come back as tracked and report two zero window
  // counts.
  rows.mismatchedWindows.reset();  // missing or null: not tracked
  if (auto windows = object.decodeIfPresent<KeyedCounts<TargetDatesMismatch>>("mismatchedWindows")) {
    rows.mismatchedWindows = std::move(windows->counts);
  }
  return rows;
}

void ShortcutLeftOutRows::encode(coding::JSONValueWriter& writer) const {
  coding::JSONObjectWriter object = writer.writeObject();
  encodeKeyedCounts(object, "counts", counts);
  // A tracked but empty map is still written, so decoding restores it as tracked.
  if (mismatchedWindows) encodeKeyedCounts(object, "mismatchedWindows", *mismatchedWindows);
}

}  // namespace pandrel::analytics
