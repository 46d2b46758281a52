/*
 * Checks the run records as plain values: stage text, raw words of the enums, equality, hashing
 * and the progress markers. Most tests walk a table of cases and attach the case's text to a
 * failure, so a broken row can be found without a debugger. The history test instead alters copies
 * of one filled row, and the marker test records what is assigned.
 */
#include "sync/sync_run_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace pandrel::syncrun {
namespace {

using Kind = SyncUploadStageKind;

// Covers the order of choice: a non-empty label wins for every kind, then the fixed texts, then
// the part count. Sequence 0 with total -4 gives "1/1", since the sequence is raised by one and
// the total is lifted to at least 1.
TEST(SyncRunRecordsTest, DisplayLabel) {
  struct Case {
    SyncUploadStage stage;
    std::string label;
  } cases[] = {
      {{Kind::presigning, 0, 0, std::nullopt}, "Preparing sync"},
      {{Kind::presigning, 0, 0, ""}, "Preparing sync"},  // an empty label falls back
      {{Kind::presigning, 0, 0, "Reading your messages"}, "Reading your messages"},
      {{Kind::committing, 3, 9, std::nullopt}, "Finalizing sync"},
      {{Kind::committing, 3, 9, "Almost there"}, "Almost there"},
      {{Kind::uploading, 0, 12, std::nullopt}, "Uploading part 1/12"},
      {{Kind::uploading, 0, 0, std::nullopt}, "Uploading part 1/1"},
      {{Kind::uploading, 0, -4, ""}, "Uploading part 1/1"},
      {{Kind::uploading, 4, 3, std::nullopt}, "Uploading part 5/3"},  // not clamped to the total
      {{Kind::uploading, 1233, 123456, std::nullopt}, "Uploading part 1234/123456"},  // no digit grouping
      {{Kind::uploading, 2, 5, "Sending"}, "Sending"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.stage.displayLabel(), c.label) << c.label;
}

TEST(SyncRunRecordsTest, RawValues) {
  struct TriggerCase {
    std::string text;
    std::optional<SyncRunTrigger> trigger;
  } triggers[] = {{"onboarding", SyncRunTrigger::onboarding}, {"manual", SyncRunTrigger::manual},
                  {"Manual", std::nullopt}, {"manual ", std::nullopt}, {"", std::nullopt}};
  // Parsing is exact: a capital letter, a trailing space or an empty text gives no value instead
  // of a near match.
  for (const auto& c : triggers) {
    EXPECT_EQ(fromRawValue<SyncRunTrigger>(c.text), c.trigger) << c.text;
    // Only a parsed value can be turned back into text, which must then be the very word it came
    // from.
    if (c.trigger) {
      EXPECT_EQ(rawValue(*c.trigger), c.text);
    }
  }
  struct KindCase {
    std::string text;
    std::optional<Kind> kind;
  } kinds[] = {{"presigning", Kind::presigning}, {"uploading", Kind::uploading}, {"committing", Kind::committing},
               {"Uploading", std::nullopt}, {"UPLOADING", std::nullopt}, {"upload", std::nullopt}};
  for (const auto& c : kinds) {
    EXPECT_EQ(fromRawValue<Kind>(c.text), c.kind) << c.text;
    if (c.kind) {
      EXPECT_EQ(rawValue(*c.kind), c.text);
    }
  }
}

TEST(SyncRunRecordsTest, TelemetryEquality) {
  const runtime::Date start = runtime::VirtualClock::defaultStartDate();
  // In field order: 1000 bytes in total, 400 uploaded, the start, 1.5 seconds for the last timed
  // part and its 250 bytes. Most cases change one of these.
  const SyncUploadTelemetrySnapshot base{1000, 400, start, 1.5, 250};
  // NaN is unequal to itself, and comparing two present optionals compares their contents, so two
  // snapshots built from identical arguments still differ.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    SyncUploadTelemetrySnapshot a, b;
    bool equal;
  } cases[] = {
      {"same", base, base, true},
      {"started absent against present", {1000, 400, std::nullopt, 1.5, 250}, base, false},
      {"both started absent", {1000, 400, std::nullopt, 1.5, 250}, {1000, 400, std::nullopt, 1.5, 250}, true},
      {"started later", {1000, 400, start + std::chrono::milliseconds(1), 1.5, 250}, base, false},
      {"both durations NaN", {1000, 400, start, nan, 250}, {1000, 400, start, nan, 250}, false},
      {"NaN against a number", {1000, 400, start, nan, 250}, base, false},
      {"both durations absent", {1000, 400, start, std::nullopt, 0}, {1000, 400, start, std::nullopt, 0}, true},
      {"duration absent against present", {1000, 400, start, std::nullopt, 250}, base, false},
      {"other bytes", {1000, 401, start, 1.5, 250}, base, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.what;
}

// Starts from a row with both diagnostics present, so that changes inside them can be tested as
// well as their absence.
TEST(SyncRunRecordsTest, HistoryRowsCompareAndHashEveryField) {
  SyncHistoryEntry row;
  row.timestamp = runtime::VirtualClock::defaultStartDate();
  row.status = SyncHistoryEntry::Status::success;
  row.trigger = SyncRunTrigger::onboarding;
  row.conversations = 12;
  row.messages = 3400;
  row.payloadBytes = 99999;
  row.durationMs = 5123;
  row.timingDiagnostics = SyncHistoryTimingDiagnostics{1, 2, 3, 4, 5, 15};
  row.bootstrapDiagnostics = SyncHistoryBootstrapDiagnostics{100, 3, 90, 5000, 2000, 800, 1200};
  row.traceId = "0f8fad5b-d9cb-469f-a165-70867728950e";

  // Nine copies, each changed in one place below, so a failed comparison points to a single field.
  std::vector<SyncHistoryEntry> variants(9, row);
  // The same hex digits in upper case: trace ids compare as text, without regard to their meaning
  // as an identifier.
  variants[0].traceId = "0F8FAD5B-D9CB-469F-A165-70867728950E";  // differ only in the trace id
  variants[1].traceId.reset();
  variants[2].status = SyncHistoryEntry::Status::failure;
  variants[3].trigger = SyncRunTrigger::manual;
  variants[4].errorMessage = "Upload failed.";
  // One millisecond more, 15 to 16, inside the nested value must reach both the equality and the
  // hash of the whole row.
  variants[5].timingDiagnostics->totalMs = 16;
  variants[6].bootstrapDiagnostics.reset();
  variants[7].timestamp += std::chrono::seconds(1);
  variants[8].bootstrapDiagnostics->uploadMs = 1201;

  const std::hash<SyncHistoryEntry> hash;
  EXPECT_EQ(row, SyncHistoryEntry(row));
  // Equal rows must hash alike, or the set below could keep duplicates.
  EXPECT_EQ(hash(row), hash(SyncHistoryEntry(row)));
  std::unordered_set<SyncHistoryEntry> set{row};
  for (const SyncHistoryEntry& variant : variants) {
    EXPECT_NE(variant, row);
    // Stricter than a hash set needs, which tolerates collisions; it holds for these fixed inputs
    // and shows that the changed field was fed.
    EXPECT_NE(hash(variant), hash(row));  // every field takes part in the hash
    set.insert(variant);
  }
  // Ten elements: the row and nine variants. Two variants equal to each other would make the set
  // smaller, which the comparisons with the row alone would not reveal.
  EXPECT_EQ(set.size(), variants.size() + 1);
}

TEST(SyncRunRecordsTest, ProgressMarkers) {
  const SyncUploadStage stage{Kind::uploading, 1, 4, std::nullopt};
  std::vector<std::optional<SyncUploadStage>> assigned;
  // Appends on each call, so the vector shows both whether a marker called back and with what.
  auto record = [&](std::optional<SyncUploadStage> value) { assigned.push_back(value); };
  UploadProgressValue<SyncUploadStage>::set(stage).applyTo(record);
  UploadProgressValue<SyncUploadStage>::unchanged().applyTo(record);
  UploadProgressValue<SyncUploadStage>::clear().applyTo(record);
  // Three markers leave two entries: the stage from the set marker and an empty optional from the
  // clear one. The unchanged marker adds nothing.
  EXPECT_EQ(assigned, (std::vector<std::optional<SyncUploadStage>>{stage, std::nullopt}));

  EXPECT_TRUE(UploadProgressPublication{}.isEmpty());
  UploadProgressPublication cleared;
  cleared.uploadTelemetry = UploadProgressValue<SyncUploadTelemetrySnapshot>::clear();
  // Clearing counts as a change although it carries no value, so a publication holding only a
  // clear is not empty.
  EXPECT_FALSE(cleared.isEmpty());
  EXPECT_NE(cleared, UploadProgressPublication{});
  // Neither marker holds a value, yet they must differ, because one wipes the property and the
  // other leaves it alone.
  EXPECT_NE(UploadProgressValue<SyncUploadStage>::clear(), UploadProgressValue<SyncUploadStage>::unchanged());
}

}  // namespace
}  // namespace pandrel::syncrun
