/*
 * Checks that each report type turns its fields into the expected property map, and that merging
 * and equality keep their rules. The first test collects named cases in a table, with a block
 * around each set of locals, and compares them as JSON in one loop at the end. Many cases turn on
 * the difference between a field never set, which leaves its key out, and one set to zero or
 * false, which is written. The last test fills a run report completely and compares it with a JSON
 * fixture in both directions.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "analytics/app_presence_span.h"
#include "analytics/insights_generation_report.h"
#include "analytics/person_properties.h"
#include "analytics/shortcut_import.h"
#include "analytics/shortcut_run_report.h"

namespace pandrel::analytics {
namespace {

using nlohmann::json;
using Event = ProductAnalyticsEventVocabulary;
using Report = ShortcutRunReport;
using Rows = ShortcutLeftOutRows;

// The constructor's five arguments are the only fields set, so the map has exactly five keys, with
// 1 as `lanes` and 4 as `windows`.
Report freshReport() { return Report(Report::End::complete, Report::Source::app, Event::ShortcutImportPhase::firstImport, 1, 4); }

// Reads the text as UTC whatever the machine's time zone, because `timegm` applies no local offset
// as `mktime` would. Milliseconds are added afterwards, since `time_t` is used here for whole
// seconds.
runtime::Date at(const char* utc, std::chrono::milliseconds extra) {
  // Zeroed first because `strptime` sets only the fields its format names.
  std::tm tm{};
  strptime(utc, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + extra;
}

TEST(AnalyticsProperties, EachValueBuildsItsMap) {
  struct Case {
    std::string what;
    AnalyticsProperties properties;
    json expected;
  };
  std::vector<Case> cases;
  // Expected as an empty object, since a default-built `json` is null and would not compare equal.
  cases.push_back({"span with every field absent", AppPresenceSpan{}.analyticsProperties(), json::object()});
  {
    AppPresenceSpan span;
    span.stateStart = Event::AppState::locked;
    span.asleepS = 0;
    cases.push_back({"locked start, asleep 0", span.analyticsProperties(), {{"app_state_start", "locked"}, {"asleep_s", 0}}});
  }
  cases.push_back({"report fresh from its initialiser", freshReport().analyticsProperties(),
                   {{"end", "complete"}, {"source", "app"}, {"phase", "first_import"}, {"lanes", 1}, {"windows", 4}}});
  {
    Report report(Report::End::stoodDown, Report::Source::automation, Event::ShortcutImportPhase::topUp, 2, 0);
    // The refusal is written under the key `reason`, not under the field's own name.
    report.beginRefusal = Report::BeginRefusal::featurePaused;
    report.lowPower = false;
    report.thermalStart = Event::ThermalState::nominal;
    cases.push_back({"stood down, refused, low power false", report.analyticsProperties(),
                     {{"end", "stood_down"}, {"source", "automation"}, {"phase", "top_up"}, {"lanes", 2},
                      {"windows", 0}, {"reason", "feature_paused"}, {"is_low_power", false},
                      {"thermal_start", "nominal"}}});
  }
  {
    Report report = freshReport();
    // One field yields two keys, the work's name and its milliseconds.
    report.slowestWork = Report::SlowestWork{Report::QueuedWork::rebuildSearch, 1500};
    report.pendingReactions = ShortcutPendingReactionCounts{3, 0};
    // Present but untouched rows still write all four reasons and both mismatch counts as 0,
    // whereas the empty presence set next adds nothing. The five constructor keys plus 2, 2 and 6
    // give the 15 expected.
    report.leftOutRows = Rows();
    report.presence = AppPresenceSpan{};
    json expected = {{"end", "complete"}, {"source", "app"}, {"phase", "first_import"}, {"lanes", 1}, {"windows", 4},
                     {"slowest_work", "rebuild_search"}, {"slowest_work_ms", 1500}, {"pending_reactions", 3},
                     {"stranded_reactions", 0}, {"left_out_undated", 0}, {"left_out_unstored_reaction", 0},
                     {"left_out_untargeted_reaction", 0}, {"left_out_unplaced_sender", 0},
                     {"target_dates_short_windows", 0}, {"target_dates_long_windows", 0}};
    cases.push_back({"slowest work, reactions, fresh left-out rows, empty presence", report.analyticsProperties(), expected});
  }
  {
    ShortcutImportContext context;
    context.variant = Event::ShortcutVariant::current;
    context.twoLanesEnabled = false;
    cases.push_back({"context with only the variant", context.analyticsProperties(),
                     {{"shortcut_variant", "current"}, {"is_two_lanes_enabled", false}}});
    // Continues with the same context; the case already pushed holds its own finished map, so it
    // does not change.
    context.protocolVersion = 3;
    context.importID = "imp-1";
    context.tuningBucket = 0;
    cases.push_back({"context with protocol 3", context.analyticsProperties(),
                     {{"shortcut_variant", "current"}, {"is_two_lanes_enabled", false}, {"shortcut_protocol", 3},
                      {"import_id", "imp-1"}, {"tuning_bucket", 0}}});
  }
  {
    Rows rows;
    rows.add(3, Rows::Reason::undated);
    rows.add(3, Rows::Reason::undated);
    rows.add(Rows::TargetDatesMismatch::short_);
    // `std::nullopt` marks mismatches as not tracked, which differs from tracking them with none
    // seen.
    Rows untracked({{Rows::Reason::undated, 1}, {Rows::Reason::unplacedSender, 5}}, std::nullopt);
    // Ignored, because these rows do not track mismatches; otherwise a long-window count would
    // show up in either map below.
    untracked.add(Rows::TargetDatesMismatch::long_);
    // Undated comes to 3 + 3 + 1 = 7 and unplaced senders to 0 + 5 = 5, while short windows stay
    // at 1 and long ones at 0.
    rows.add(untracked);  // counts summed, mismatches unchanged
    cases.push_back({"left-out rows added up", rows.analyticsProperties(),
                     {{"left_out_undated", 7}, {"left_out_unstored_reaction", 0}, {"left_out_untargeted_reaction", 0},
                      {"left_out_unplaced_sender", 5}, {"target_dates_short_windows", 1},
                      {"target_dates_long_windows", 0}}});
    cases.push_back({"left-out rows without mismatches", untracked.analyticsProperties(),
                     {{"left_out_undated", 1}, {"left_out_unstored_reaction", 0}, {"left_out_untargeted_reaction", 0},
                      {"left_out_unplaced_sender", 5}}});
  }
  // `total_ms` is written even when untouched, as 0, while `server_ms` appears only once it is
  // set, as the next case shows with 0.
  cases.push_back({"insights report fresh", InsightsGenerationReport(true, false).analyticsProperties(),
                   {{"is_user_initiated", true}, {"is_sample", false}, {"total_ms", 0}}});
  {
    InsightsGenerationReport report(false, true);
    report.serverMs = 0;
    report.totalMs = 812;
    cases.push_back({"insights report with server 0", report.analyticsProperties(),
                     {{"is_user_initiated", false}, {"is_sample", true}, {"total_ms", 812}, {"server_ms", 0}}});
  }
  cases.push_back({"person with every field absent", ProductPersonProperties{}.analyticsProperties(), json::object()});
  {
    ProductPersonProperties person;
    // `none` is a stated answer and is written as "none", unlike an unset source, which leaves the
    // key out.
    person.syncSource = ProductPersonProperties::SyncSource::none;
    cases.push_back({"person syncing from nowhere", person.analyticsProperties(), {{"sync_source", "none"}}});
  }
  {
    ProductPersonProperties person;
    person.contactsAccess = ProductPersonProperties::ContactsAccess::notDetermined;
    person.notifications = ProductPersonProperties::Notifications::notDetermined;
    person.phoneSyncEnabled = false;
    person.automationRuns7d = 0;
    // The 789 milliseconds must be cut off, not rounded: the expected text ends in 56Z, where
    // rounding would give 57Z.
    person.lastAutomationRunAt = at("2024-05-01T12:34:56", std::chrono::milliseconds(789));
    cases.push_back({"person with zero values and a run time", person.analyticsProperties(),
                     {{"contacts_access", "not_determined"}, {"notifications", "not_determined"},
                      {"is_phone_sync_enabled", false}, {"automation_runs_7d", 0},
                      {"last_automation_run_timestamp", "2024-05-01T12:34:56Z"}}});
  }
  // A failed expectation does not end the loop, so every mismatching case is reported with its
  // label.
  for (const Case& c : cases) EXPECT_EQ(toJSON(c.properties), c.expected) << c.what;
}

TEST(AnalyticsProperties, MergeRules) {
  AnalyticsProperties kept = {{"a", 1}, {"b", "x"}};
  AnalyticsProperties replaced = kept;
  const AnalyticsProperties incoming = {{"b", true}, {"c", 3}};
  mergeKeeping(kept, incoming);
  mergeReplacing(replaced, incoming);
  EXPECT_EQ(toJSON(kept), (json{{"a", 1}, {"b", "x"}, {"c", 3}}));
  // The winning value may be of another kind: `b` goes from the text "x" to true.
  EXPECT_EQ(toJSON(replaced), (json{{"a", 1}, {"b", true}, {"c", 3}}));
  // A string literal is text, never a Boolean.
  EXPECT_TRUE(AnalyticsValue("yes").isText());
  EXPECT_EQ(ShortcutImportContext::idPropertyNames(), (std::set<std::string>{"import_id", "run_id"}));
}

TEST(AnalyticsProperties, ValueEqualityKeepsAbsentApartFromZero) {
  AppPresenceSpan a;
  AppPresenceSpan b;
  b.lockedS = 0;
  EXPECT_NE(a, b);
  EXPECT_EQ(Rows(), Rows());
  // Default rows track mismatches at zero, so they differ from rows that do not track them, even
  // with no left-out rows in either.
  EXPECT_NE(Rows(), Rows({}, std::nullopt));
}

// A run report as a phone client fills it, every field set: its map against a fixture written out
// by hand from the property tables.
TEST(ShortcutRunReport, FullReportMatchesTheGoldenMap) {
  Report report(Report::End::budget, Report::Source::app, Event::ShortcutImportPhase::firstImport, 2, 14);
  report.beginRefusal = Report::BeginRefusal::signInRequired;
  report.messages = 5321;
  report.durationS = 184;
  report.finalQueryLimit = 500;
  report.refusals = 1;
  report.findTimeouts = 2;
  report.staleCallbacks = 0;
  report.thermalStart = Event::ThermalState::nominal;
  report.thermalEnd = Event::ThermalState::serious;
  report.lowPower = false;
  report.chargingStart = true;
  report.chargingEnd = false;
  report.firstWindowMs = 820;
  report.windowMsP50 = 640;
  report.windowMsMax = 2100;
  report.largestWindowRows = 480;
  report.slowestWork = Report::SlowestWork{Report::QueuedWork::publish, 950};
  report.lastHandoff = Report::Handoff::chatLinks;
  report.pendingReactions = ShortcutPendingReactionCounts{3, 1};
  Rows rows;
  rows.add(4, Rows::Reason::undated);
  rows.add(2, Rows::Reason::unplacedSender);
  rows.add(Rows::TargetDatesMismatch::short_);
  report.leftOutRows = rows;
  report.language = "en";
  report.ownerKnown = true;
  // Filled by position: the start state, the end state, then four numbers. Reordering the struct's
  // numeric fields would still compile but put these under other keys. The final 0 is a set value,
  // so its key is written.
  report.presence = AppPresenceSpan{Event::AppState::foreground, Event::AppState::background, 150, 30, 4, 0};

  std::ifstream file(std::string(PANDREL_ANALYTICS_TESTDATA) + "/shortcut_run_report_full.json");
  // Stops here if the fixture cannot be opened, before the parser is handed an unreadable stream.
  ASSERT_TRUE(file);
  const json golden = json::parse(file);
  const json actual = toJSON(report.analyticsProperties());
  // A key missing from the report reads as null, so it fails under its own name instead of
  // throwing.
  for (const auto& [key, value] : golden.items()) EXPECT_EQ(actual.value(key, json()), value) << key;
  // The loop above cannot notice extra keys, so this one goes through the report's side. A new
  // property therefore fails here until the fixture lists it.
  for (const auto& [key, value] : actual.items()) EXPECT_TRUE(golden.contains(key)) << "unexpected key " << key;
}

}  // namespace
}  // namespace pandrel::analytics
