// The analytics event catalogue: every case against a fixture written by hand from the event tables
// (testdata/analytics_event_catalogue.json), the names' form, the merge rules where they matter,
// the share context's redirections, and the events this program sends, end to end as JSON.
#include "analytics/product_analytics_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error_bridge.h"

namespace pandrel::analytics {
namespace {

using json = nlohmann::json;
using Event = ProductAnalyticsEvent;
using journeys::SyncRunReport;

// 2025-03-01T09:30:00.600Z
runtime::Date fixtureNow() {
  // Midnight of the day plus 9 h 30 min plus 600 ms. The fraction is above half a second on
  // purpose of the check: cutting gives 09:30:00Z, while rounding would give 09:30:01Z and fail
  // the completion-time test.
  return runtime::Date(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1).time_since_epoch() + std::chrono::hours(9) +
                       std::chrono::minutes(30) + std::chrono::milliseconds(600));
}

// --- Reading the fixture's payloads -------------------------------------------------------------

template <RawValueEnum E>
E raw(const json& j, const char* key) {
  // A missing key or a value that is no string throws from the JSON library here, which GoogleTest
  // reports as a failure of the running test.
  const auto value = fromRawValue<E>(j.at(key).get<std::string>());
  // Turns a misspelt enum value in the fixture into a message that shows both sides, the value in
  // its JSON quotes and the key, instead of an event built from a default.
  if (!value) throw std::invalid_argument(std::string("no raw value ") + j.at(key).dump() + " for " + key);
  return *value;
}
// Only absence gives nullopt. A key that is present with an unknown value still throws through
// raw(), and so does an explicit null, since null is no string.
template <RawValueEnum E>
std::optional<E> optionalRaw(const json& j, const char* key) {
  if (!j.contains(key)) return std::nullopt;
  return raw<E>(j, key);
}
// For required numbers: the key must exist. A number written with a fraction would be cut to its
// whole part without an error, so the fixture should hold integers.
std::int64_t integer(const json& j, const char* key) { return j.at(key).get<std::int64_t>(); }
// Keeps 0 and absent apart, which matters because the properties do the same: 0 yields a key,
// nullopt none.
std::optional<std::int64_t> optionalInteger(const json& j, const char* key) {
  if (!j.contains(key)) return std::nullopt;
  return integer(j, key);
}
// Required and strictly boolean: the fixture has to spell out false, and 0 or 1 in its place
// throws.
bool flag(const json& j, const char* key) { return j.at(key).get<bool>(); }
// An empty string counts as present; only a missing key gives nullopt.
std::optional<std::string> optionalText(const json& j, const char* key) {
  if (!j.contains(key)) return std::nullopt;
  return j.at(key).get<std::string>();
}

// Takes the whole payload and looks for "previous" itself, so callers can pass `j` on without
// testing for the key.
std::optional<OnboardingAnalytics::StepTime> stepTime(const json& j) {
  if (!j.contains("previous")) return std::nullopt;
  const json& p = j.at("previous");
  // Once "previous" exists both of its fields are required, so half a step time can't slip
  // through.
  return OnboardingAnalytics::StepTime{raw<OnboardingAnalytics::Step>(p, "step"), integer(p, "foregroundMs")};
}

// Needs "context" to be an object. The onboarding step view uses the same key for a plain string,
// which its builder reads with raw() instead; calling this function for it would throw.
ShortcutImportContext importContext(const json& j) {
  const json& c = j.at("context");
  ShortcutImportContext context;
  context.importID = optionalText(c, "importID");
  context.runID = optionalText(c, "runID");
  // The variant and the two-lanes flag are required, as they are always sent. The identifiers, the
  // protocol version and the tuning values may be missing and then stay empty.
  context.variant = raw<Event::ShortcutVariant>(c, "variant");
  context.protocolVersion = optionalInteger(c, "protocolVersion");
  context.twoLanesEnabled = flag(c, "twoLanesEnabled");
  context.tuningID = optionalText(c, "tuningID");
  context.tuningBucket = optionalInteger(c, "tuningBucket");
  return context;
}

// Builds the share in the order a real one goes through: first the constructor's values, then the
// redirections, the link and the picked activity. Each step returns a copy, hence the repeated
// assignment.
Event::ShareContext shareContext(const json& j) {
  const json& s = j.at("share");
  Event::ShareContext share(raw<journeys::ScreenshotPage>(s, "page"), optionalRaw<journeys::ScreenshotPage>(s, "source"),
                            optionalText(s, "cardType"), raw<Event::ShareDestination>(s, "destination"), flag(s, "sample"));
  // A missing list counts as an empty one, which leaves the share as constructed. The order of the
  // list matters: from messages, ["instagram", "more"] ends at more with messages as the requested
  // destination.
  for (const json& to : s.value("redirectedTo", json::array())) {
    share = share.redirected(*fromRawValue<Event::ShareDestination>(to.get<std::string>()));
  }
  if (s.contains("cardID")) share = share.linked(s.at("cardID").get<std::string>());
  if (s.contains("activityType")) share = share.picked(s.at("activityType").get<std::string>());
  return share;
}

// Fills the report's Input from flat fields and the nested "timings" object, then lets
// SyncRunReport make the report. The expected properties thus test the report's own limits as
// well.
SyncRunReport runReport(const json& r) {
  const json& t = r.at("timings");
  SyncRunReport::Input input;
  input.appBuild = r.at("appBuild").get<std::string>();
  input.osVersion = r.at("osVersion").get<std::string>();
  input.trigger = r.at("trigger").get<std::string>();
  input.outcome = raw<SyncRunReport::Outcome>(r, "outcome");
  input.mode = raw<SyncRunReport::Mode>(r, "mode");
  input.traceId = optionalText(r, "traceId");
  input.conversations = integer(r, "conversations");
  input.messages = integer(r, "messages");
  input.payloadBytes = integer(r, "payloadBytes");
  input.totalMs = integer(r, "totalMs");
  // Seven durations by position, in milliseconds: address book, conversations, messages,
  // serialization and upload are required, bundle build and persist may be absent. All are
  // integers, so a swapped pair would compile and show only as a mismatch with the fixture.
  input.timings = SyncRunReport::Timings(integer(t, "addressbookMs"), integer(t, "conversationsMs"), integer(t, "messagesMs"),
                                         integer(t, "serializationMs"), integer(t, "uploadMs"),
                                         optionalInteger(t, "bundleBuildMs"), optionalInteger(t, "persistMs"));
  input.recordCount = optionalInteger(r, "recordCount");
  input.partCount = optionalInteger(r, "partCount");
  return SyncRunReport(input);
}

// The two flags go through the constructor; the duration and the message count are set afterwards
// as fields.
InsightsGenerationReport insightsReport(const json& r) {
  InsightsGenerationReport report(flag(r, "userInitiated"), flag(r, "sample"));
  report.totalMs = integer(r, "totalMs");
  report.threadMessages = optionalInteger(r, "threadMessages");
  return report;
}

// End, source, phase, lanes and windows are constructor arguments and so required; the message
// count is the one optional part and is set after.
ShortcutRunReport shortcutRunReport(const json& r) {
  ShortcutRunReport report(raw<ShortcutRunReport::End>(r, "end"), raw<ShortcutRunReport::Source>(r, "source"),
                           raw<Event::ShortcutImportPhase>(r, "phase"), integer(r, "lanes"), integer(r, "windows"));
  report.messages = optionalInteger(r, "messages");
  return report;
}

// Each field may be missing on its own, so an empty object gives a span with nothing set.
AppPresenceSpan presence(const json& p) {
  AppPresenceSpan span;
  span.stateStart = optionalRaw<Event::AppState>(p, "stateStart");
  span.stateEnd = optionalRaw<Event::AppState>(p, "stateEnd");
  span.foregroundS = optionalInteger(p, "foregroundS");
  span.backgroundS = optionalInteger(p, "backgroundS");
  span.lockedS = optionalInteger(p, "lockedS");
  span.asleepS = optionalInteger(p, "asleepS");
  return span;
}

// One builder per case, from the fixture's payload object.
const std::map<std::string, std::function<Event(const json&)>>& builders() {
  using namespace std::string_literals;
  // Built at the first call and then shared by all tests; the lambdas capture nothing, so reuse is
  // harmless. The keys are the fixture's "case" names. A new case of the catalogue needs an entry
  // here and one in the fixture, or the coverage checks below fail.
  static const std::map<std::string, std::function<Event(const json&)>> table = {
      {"appInstalled", [](const json& j) {
         // Starts from the default payload, so a fixture entry without "attribution" tests the
         // bare install. Given an attribution, the channel is required and the two identifiers may
         // be missing.
         Event::AppInstalled e;
         if (j.contains("attribution")) {
           const json& a = j.at("attribution");
           e.attribution = InstallAttribution{raw<InstallAttribution::Channel>(a, "channel"), optionalInteger(a, "campaignID"),
                                              optionalInteger(a, "adGroupID")};
         }
         return Event(e);
       }},
      {"appOpened", [](const json& j) { return Event(Event::AppOpened{optionalInteger(j, "daysSinceLastImport")}); }},
      {"appForegroundEnded", [](const json& j) { return Event(Event::AppForegroundEnded{integer(j, "foregroundMs")}); }},
      {"onboardingStageReached",
       [](const json& j) { return Event(Event::OnboardingStageReached{raw<OnboardingStage>(j, "stage")}); }},
      {"onboardingStepViewed", [](const json& j) {
         // Aggregate initialisation in field order: step, path, context, resumed, previous. Here
         // "context" is a string naming an onboarding context.
         return Event(Event::OnboardingStepViewed{raw<OnboardingAnalytics::Step>(j, "step"),
                                                  optionalRaw<OnboardingAnalytics::Path>(j, "path"),
                                                  raw<OnboardingAnalytics::Context>(j, "context"), flag(j, "resumed"), stepTime(j)});
       }},
      {"onboardingPathChosen", [](const json& j) { return Event(Event::OnboardingPathChosen{raw<OnboardingAnalytics::Path>(j, "path")}); }},
      {"onboardingPermissionAnswered", [](const json& j) {
         return Event(Event::OnboardingPermissionAnswered{raw<OnboardingAnalytics::Permission>(j, "permission"),
                                                          raw<OnboardingAnalytics::PermissionResult>(j, "result")});
       }},
      {"onboardingButtonClicked", [](const json& j) {
         return Event(Event::OnboardingButtonClicked{raw<OnboardingAnalytics::ButtonKind>(j, "button"),
                                                     raw<OnboardingAnalytics::Step>(j, "step"), flag(j, "reopened")});
       }},
      {"onboardingImportProgressed", [](const json& j) {
         return Event(Event::OnboardingImportProgressed{raw<OnboardingAnalytics::ImportPhase>(j, "phase"), integer(j, "messages"),
                                                        optionalInteger(j, "durationMs")});
       }},
      {"onboardingCompleted", [](const json& j) {
         return Event(Event::OnboardingCompleted{raw<OnboardingAnalytics::Path>(j, "path"), stepTime(j)});
       }},
      {"signInFailed", [](const json& j) {
         // The code is optional, so the fixture can hold a failure with and one without it, and 0
         // stays a code.
         return Event(Event::SignInFailed{raw<Event::SignInFailure>(j, "reason"), optionalInteger(j, "appleErrorCode")});
       }},
      {"macSetupReminderSet", [](const json& j) {
         return Event(Event::MacSetupReminderSet{raw<Event::ReminderMethod>(j, "method"), raw<Event::ReminderOutcome>(j, "outcome")});
       }},
      {"macSyncCompleted", [](const json& j) { return Event(Event::MacSyncCompleted{runReport(j.at("report"))}); }},
      {"screenViewed", [](const json& j) {
         return Event(Event::ScreenViewed{raw<journeys::ScreenshotPage>(j, "page"), raw<journeys::ScreenshotQualifier>(j, "qualifier")});
       }},
      {"screenshotTaken", [](const json& j) {
         return Event(Event::ScreenshotTaken{raw<journeys::ScreenshotPage>(j, "page"),
                                             raw<journeys::ScreenshotQualifier>(j, "qualifier"), optionalText(j, "cardType")});
       }},
      {"shareTapped", [](const json& j) { return Event(Event::ShareTapped{shareContext(j)}); }},
      {"shareCompleted", [](const json& j) { return Event(Event::ShareCompleted{shareContext(j)}); }},
      {"shareCancelled", [](const json& j) { return Event(Event::ShareCancelled{shareContext(j)}); }},
      {"shareFailed", [](const json& j) { return Event(Event::ShareFailed{shareContext(j)}); }},
      {"cardSaved", [](const json& j) {
         // Read with at() and not optionalText(), because this payload's card type is required.
         return Event(Event::CardSaved{raw<journeys::ScreenshotPage>(j, "page"), j.at("cardType").get<std::string>(),
                                       raw<Event::SaveAction>(j, "action"), flag(j, "sample")});
       }},
      {"weeklyWrappedOpened", [](const json& j) { return Event(Event::WeeklyWrappedOpened{flag(j, "available"), flag(j, "sample")}); }},
      {"weeklyWrappedCompleted", [](const json& j) { return Event(Event::WeeklyWrappedCompleted{flag(j, "sample")}); }},
      {"insightsGenerationRequested", [](const json& j) {
         return Event(Event::InsightsGenerationRequested{raw<Event::InsightsGenerationSource>(j, "source"), flag(j, "sample")});
       }},
      {"insightsGenerationCompleted",
       [](const json& j) { return Event(Event::InsightsGenerationCompleted{insightsReport(j.at("report"))}); }},
      {"insightsGenerationFailed", [](const json& j) {
         // The report comes first in the struct, the reason second. The reason is read from the
         // payload itself and not from inside "report".
         return Event(Event::InsightsGenerationFailed{insightsReport(j.at("report")), raw<InsightsGenerationFailure>(j, "reason")});
       }},
      {"askQuestionSent", [](const json& j) { return Event(Event::AskQuestionSent{raw<Event::AgentChatScope>(j, "scope"), flag(j, "sample")}); }},
      {"librarySizeUpdated", [](const json& j) {
         return Event(Event::LibrarySizeUpdated{integer(j, "messages"), integer(j, "conversations")});
       }},
      {"shortcutInstalled", [](const json& j) { return Event(Event::ShortcutInstalled{importContext(j)}); }},
      {"shortcutRunStarted", [](const json& j) { return Event(Event::ShortcutRunStarted{importContext(j)}); }},
      {"shortcutRunCompleted", [](const json& j) {
         return Event(Event::ShortcutRunCompleted{optionalInteger(j, "messages"), flag(j, "hasMore"), importContext(j)});
       }},
      {"shortcutRunFailed", [](const json& j) {
         const json& e = j.at("error");
         // Makes a real exception pointer, as the error type expects one. Domain, code, operation
         // and reason come from the fixture, while the message is the fixed text "failed". This
         // "reason" belongs to the error object `e`; the case's own reason is read from `j` below.
         const CrashReportNonFatalError error(
             std::make_exception_ptr(core::DomainError(e.at("domain").get<std::string>(), integer(e, "code"), "failed")),
             e.at("operation").get<std::string>(), e.at("reason").get<std::string>());
         return Event(Event::ShortcutRunFailed{raw<Event::ShortcutSyncFailure>(j, "reason"), error, importContext(j)});
       }},
      {"shortcutRunRelaunched", [](const json& j) {
         return Event(Event::ShortcutRunRelaunched{raw<Event::ShortcutRelaunchReason>(j, "reason"), integer(j, "windows"),
                                                   importContext(j)});
       }},
      {"shortcutRunEnded", [](const json& j) {
         return Event(Event::ShortcutRunEnded{shortcutRunReport(j.at("report")), importContext(j)});
       }},
      {"shortcutFirstImportCompleted", [](const json& j) {
         // Filled by name and not by position: with so many integers of the same kind in a row, a
         // slip in a brace initialiser would be hard to see.
         Event::ShortcutFirstImportCompleted e;
         e.messages = integer(j, "messages");
         e.activeS = optionalInteger(j, "activeS");
         e.elapsedS = optionalInteger(j, "elapsedS");
         e.runs = optionalInteger(j, "runs");
         e.relaunches = optionalInteger(j, "relaunches");
         e.lanes = integer(j, "lanes");
         // Both counts are required as soon as the object exists; without it the optional stays
         // empty.
         if (j.contains("pendingReactions")) {
           e.pendingReactions =
               ShortcutPendingReactionCounts{integer(j.at("pendingReactions"), "pending"), integer(j.at("pendingReactions"), "stranded")};
         }
         // A missing "presence" is replaced by an empty object, so presence() returns a span with
         // nothing set and needs no special case.
         e.presence = presence(j.value("presence", json::object()));
         e.context = importContext(j);
         return Event(e);
       }},
      {"shortcutRunStartRefused",
       [](const json& j) { return Event(Event::ShortcutRunStartRefused{raw<Event::ShortcutStartRefusal>(j, "reason")}); }},
      {"shortcutShareRefused", [](const json& j) {
         return Event(Event::ShortcutShareRefused{raw<Event::ShortcutShareRefusal>(j, "kind"), flag(j, "held"), importContext(j)});
       }},
      {"shortcutOwnerUnresolved", [](const json& j) {
         return Event(Event::ShortcutOwnerUnresolved{raw<Event::ShortcutImportPhase>(j, "phase"), integer(j, "messages"),
                                                     integer(j, "chats"), importContext(j)});
       }},
      {"shortcutImportStuck", [](const json& j) {
         // Phase, hours, last end, runs, context: the two integers are separated by the optional
         // end, which may be missing when no run has ended.
         return Event(Event::ShortcutImportStuck{raw<Event::ShortcutImportPhase>(j, "phase"), integer(j, "hoursSinceStart"),
                                                 optionalRaw<ShortcutRunReport::End>(j, "lastEnd"), integer(j, "runs"),
                                                 importContext(j)});
       }},
      {"importPowerWarningSent", [](const json& j) {
         return Event(Event::ImportPowerWarningSent{raw<Event::ImportPowerReason>(j, "reason"), importContext(j)});
       }},
      {"ratingPromptShown", [](const json& j) {
         return Event(Event::RatingPromptShown{raw<Event::RatingPromptTrigger>(j, "trigger"),
                                               optionalRaw<journeys::ScreenshotPage>(j, "page")});
       }},
      {"ratingPromptAnswered", [](const json& j) { return Event(Event::RatingPromptAnswered{raw<Event::RatingPromptAnswer>(j, "answer")}); }},
      {"agentAccessApprovalOpened",
       [](const json& j) { return Event(Event::AgentAccessApprovalOpened{raw<Event::AgentApprovalSource>(j, "source")}); }},
      {"agentAccessAllowed", [](const json& j) {
         return Event(Event::AgentAccessAllowed{raw<Event::AgentClient>(j, "client"), raw<Event::AgentApprovalSource>(j, "source"),
                                                raw<Event::AgentAccessScope>(j, "scope"), integer(j, "chats"),
                                                raw<Event::AgentSendMode>(j, "send")});
       }},
      {"agentAccessDenied", [](const json& j) {
         return Event(Event::AgentAccessDenied{raw<Event::AgentClient>(j, "client"), raw<Event::AgentApprovalSource>(j, "source")});
       }},
      {"agentAccessSharesChanged", [](const json& j) {
         // The three counts must follow the struct's order, chats, added, removed, since nothing
         // but the fixture would notice a swap.
         return Event(Event::AgentAccessSharesChanged{raw<Event::AgentAccessScope>(j, "scope"), integer(j, "chats"),
                                                      integer(j, "added"), integer(j, "removed")});
       }},
      {"agentAccessSendModeChanged", [](const json& j) {
         return Event(Event::AgentAccessSendModeChanged{raw<Event::AgentSendMode>(j, "mode"), raw<Event::AgentClient>(j, "client")});
       }},
      {"agentAccessDisconnected", [](const json& j) {
         return Event(Event::AgentAccessDisconnected{raw<Event::AgentDisconnectReason>(j, "reason"), raw<Event::AgentClient>(j, "client")});
       }},
      {"agentAccessTextRequested", [](const json& j) {
         return Event(Event::AgentAccessTextRequested{raw<Event::AgentSendMode>(j, "mode"), raw<Event::AgentClient>(j, "client")});
       }},
      {"agentAccessTextApproved", [](const json& j) { return Event(Event::AgentAccessTextApproved{raw<Event::AgentClient>(j, "client")}); }},
      {"agentAccessTextDeclined", [](const json& j) { return Event(Event::AgentAccessTextDeclined{raw<Event::AgentClient>(j, "client")}); }},
      {"agentAccessTextSent", [](const json& j) {
         return Event(Event::AgentAccessTextSent{flag(j, "picked"), raw<Event::AgentClient>(j, "client")});
       }},
      {"agentAccessTextRefused", [](const json& j) {
         return Event(Event::AgentAccessTextRefused{raw<Event::AgentSendRefusal>(j, "reason"), raw<Event::AgentClient>(j, "client")});
       }},
      {"notificationScheduled", [](const json& j) { return Event(Event::NotificationScheduled{raw<Event::NotificationKind>(j, "kind")}); }},
      {"notificationOpened", [](const json& j) { return Event(Event::NotificationOpened{raw<Event::NotificationKind>(j, "kind")}); }},
      {"appRunFailed", [](const json&) { return Event(Event::AppRunFailed{}); }},
      {"signInCancelled", [](const json&) { return Event(Event::SignInCancelled{}); }},
      {"macSetupShareOpened", [](const json&) { return Event(Event::MacSetupShareOpened{}); }},
      {"macSetupPairStarted", [](const json&) { return Event(Event::MacSetupPairStarted{}); }},
      {"macSetupSampleOpened", [](const json&) { return Event(Event::MacSetupSampleOpened{}); }},
      {"agentAccessOpened", [](const json&) { return Event(Event::AgentAccessOpened{}); }},
      {"agentAccessConnectStarted", [](const json&) { return Event(Event::AgentAccessConnectStarted{}); }},
  };
  // The table is a function-local static, so the returned reference stays valid while the tests
  // run.
  return table;
}

// The directory comes from a macro that the build must define as a string. If the file can't be
// opened the text stays empty and json::parse throws, so a wrong path fails the tests and does not
// pass them with no events.
json readFixture() {
  std::ifstream in(std::string(PANDREL_ANALYTICS_TESTDATA) + "/analytics_event_catalogue.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// --- The fixture ----------------------------------------------------------------------------------

TEST(AnalyticsEventCatalogue, EveryCaseMatchesTheFixture) {
  // Checks four outputs per entry against the fixture and collects the names and variant indices
  // on the way. The two sets at the end prove that the fixture covers the whole catalogue.
  const json fixture = readFixture();
  runtime::VirtualClock clock(fixtureNow());
  std::set<std::string> cases;
  std::set<std::size_t> variantIndices;
  for (const json& entry : fixture.at("events")) {
    const std::string name = entry.at("case").get<std::string>();
    // Adds the case's name to each failure message in this round of the loop; without it a
    // mismatch would not tell which entry caused it.
    SCOPED_TRACE(name);
    // ASSERT and not EXPECT: at() below would throw for an unknown case. It ends the whole test,
    // so later entries are not checked until the builder exists.
    ASSERT_TRUE(builders().contains(name));
    EXPECT_TRUE(cases.insert(name).second) << "listed twice";
    const Event event = builders().at(name)(entry.at("payload"));
    // Records what the builder really made. A builder copied from another case and left unchanged
    // would pass the name count but not the index count.
    variantIndices.insert(event.payload().index());
    EXPECT_EQ(event.name(), entry.at("name").get<std::string>());
    // Whole objects are compared, so an extra key fails just like a missing or wrong one. The
    // order of the keys doesn't matter.
    EXPECT_EQ(toJSON(event.properties()), entry.at("properties"));
    EXPECT_EQ(toJSON(event.personProperties()), entry.at("$set"));
    EXPECT_EQ(toJSON(event.personPropertiesOnce(clock)), entry.at("$set_once"));
  }
  // Every case of the catalogue appears, each once.
  EXPECT_EQ(cases.size(), Event::caseCount);
  // Together with the count of names this shows a one-to-one match: 61 different names built 61
  // different alternatives. The same index reached twice would leave another one out and make this
  // set smaller.
  EXPECT_EQ(variantIndices.size(), Event::caseCount);
}

// Checks the form on built events and not on a list of constants, so what name() returns is
// tested, including the choice of the case.
TEST(AnalyticsEventCatalogue, NamesHaveOneColonAndAreUnique) {
  const json fixture = readFixture();
  std::set<std::string> names;
  for (const json& entry : fixture.at("events")) {
    const Event event = builders().at(entry.at("case").get<std::string>())(entry.at("payload"));
    const std::string name(event.name());
    EXPECT_EQ(std::count(name.begin(), name.end(), ':'), 1) << name;
    // Rules out an empty area or an empty action, which the count of one colon would let through,
    // as in ":open" or "app:".
    EXPECT_NE(name.front(), ':');
    EXPECT_NE(name.back(), ':');
    // Lower-case letters, underscore and colon only; a digit, a capital, a space or a hyphen
    // fails.
    for (char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_' || c == ':') << name;
    // Catches a name constant copied from another struct and not changed, which would merge two
    // events into one.
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  // A literal and not caseCount, so adding or removing a case needs a deliberate change here too.
  EXPECT_EQ(names.size(), 61u);
}

// --- Targeted cases -------------------------------------------------------------------------------

SyncRunReport::Input successfulRun() {
  // A run whose values lie partly outside the limits, so that one report shows the upper and the
  // lower bounds at work beside values that pass through.
  SyncRunReport::Input input;
  input.appBuild = "45";
  input.osVersion = "14.5.0";
  input.trigger = "onboarding";
  input.outcome = SyncRunReport::Outcome::success;
  input.mode = SyncRunReport::Mode::full;
  input.traceId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  // Twice the upper limit for counts; it comes out as 1,000,000,000.
  input.conversations = 2'000'000'000;
  // Below zero, to be raised to 0.
  input.messages = -4;
  input.payloadBytes = 48'000'000;
  // 25 hours in milliseconds, cut to the limit of 24 hours, 86,400,000.
  input.totalMs = 90'000'000;
  // The -1 for the conversations becomes 0 and the 95,000,000 for the messages, more than 26
  // hours, becomes 86,400,000. The other three are in range and stay. The two empty values at the
  // end must produce no keys.
  input.timings = SyncRunReport::Timings(120, -1, 95'000'000, 400, 2600, std::nullopt, std::nullopt);
  // The record and part counts are set here to show by the count of nine below that they don't
  // reach the event.
  input.recordCount = 3412;
  input.partCount = 4;
  return input;
}

TEST(AnalyticsEventCatalogue, MacSyncEndCarriesTheReportsBoundedValues) {
  const Event without(Event::MacSyncCompleted{SyncRunReport(successfulRun())});
  const AnalyticsProperties nine = without.properties();
  // Mode, total time, five timings, conversations and messages make nine. Any further property
  // fails here, even one that no line below names.
  EXPECT_EQ(nine.size(), 9u);
  EXPECT_EQ(nine.at("mode"), AnalyticsValue("full"));
  EXPECT_EQ(nine.at("conversations"), AnalyticsValue(std::int64_t{1'000'000'000}));
  EXPECT_EQ(nine.at("messages"), AnalyticsValue(std::int64_t{0}));
  EXPECT_EQ(nine.at("total_ms"), AnalyticsValue(std::int64_t{86'400'000}));
  EXPECT_EQ(nine.at("conversations_ms"), AnalyticsValue(std::int64_t{0}));
  EXPECT_EQ(nine.at("messages_ms"), AnalyticsValue(std::int64_t{86'400'000}));
  // Both were set in the input, so their absence shows that the event leaves them out and not that
  // they were empty.
  EXPECT_FALSE(nine.contains("payload_bytes"));
  EXPECT_FALSE(nine.contains("trigger"));

  SyncRunReport::Input timed = successfulRun();
  // All timings in range and both optional ones given, the second as 0.
  timed.timings = SyncRunReport::Timings(120, 1, 2, 400, 2600, 7000, 0);
  const AnalyticsProperties eleven = Event(Event::MacSyncCompleted{SyncRunReport(timed)}).properties();
  // The nine from before plus the two optional timings.
  EXPECT_EQ(eleven.size(), 11u);
  EXPECT_EQ(eleven.at("bundle_build_ms"), AnalyticsValue(std::int64_t{7000}));
  // A persist time of 0 is a measured value and keeps its key; only nullopt drops it.
  EXPECT_EQ(eleven.at("persist_ms"), AnalyticsValue(std::int64_t{0}));
}

TEST(AnalyticsEventCatalogue, OnboardingPersonProperties) {
  using Context = OnboardingAnalytics::Context;
  using Step = OnboardingAnalytics::Step;
  // Has a path, so the empty result can only come from the syncNow context.
  const Event syncNow(Event::OnboardingStepViewed{Step::firstSync, OnboardingAnalytics::Path::mac, Context::syncNow, false, std::nullopt});
  EXPECT_TRUE(syncNow.personProperties().empty());
  const Event pathless(Event::OnboardingStepViewed{Step::welcome, std::nullopt, Context::onboarding, false, std::nullopt});
  // Without a path only the version is set. The comparison covers the whole object, so an empty or
  // null path entry would fail.
  EXPECT_EQ(toJSON(pathless.personProperties()), json({{"onboarding_version", 2}}));
  // "is_resumed" is sent although false, while the missing path and previous step leave no keys.
  EXPECT_EQ(toJSON(pathless.properties()), json({{"step", "welcome"}, {"context", "onboarding"}, {"is_resumed", false}}));

  // The completion time is cut to whole seconds of UTC.
  runtime::VirtualClock clock(fixtureNow());
  const Event completed(Event::OnboardingCompleted{OnboardingAnalytics::Path::iphone, std::nullopt});
  // The clock stands at 09:30:00.600, and the 600 ms are dropped, not rounded up.
  EXPECT_EQ(toJSON(completed.personPropertiesOnce(clock)), json({{"onboarding_completed_timestamp", "2025-03-01T09:30:00Z"}}));
  EXPECT_EQ(completed.personProperties().at("is_onboarding_completed"), AnalyticsValue(true));
  // An event without anything to set once stays empty even when a clock is passed.
  EXPECT_TRUE(Event(Event::SignInCancelled{}).personPropertiesOnce(clock).empty());
}

TEST(AnalyticsEventCatalogue, InstallAttributionMergesUnderPlatform) {
  // Without attribution, "platform" has to stand alone; the next block adds the channel beside it.
  const Event bare(Event::AppInstalled{});
  EXPECT_EQ(toJSON(bare.properties()), json({{"platform", "macos"}}));
  // The overload without a clock will do here, since an install's result doesn't depend on the
  // time.
  EXPECT_TRUE(bare.personPropertiesOnce().empty());

  // An organic install has no campaign or ad group, and the exact comparisons below show that
  // neither gets a key.
  const Event organic(Event::AppInstalled{InstallAttribution{InstallAttribution::Channel::organic, std::nullopt, std::nullopt}});
  EXPECT_EQ(toJSON(organic.properties()), json({{"platform", "macos"}, {"install_channel", "organic"}}));
  EXPECT_EQ(toJSON(organic.personPropertiesOnce()), json({{"install_channel", "organic"}}));
}

TEST(AnalyticsEventCatalogue, MergeRules) {
  // A shortcut event is its own properties, untouched, plus its context's: no own key of the
  // catalogue collides with a context key today, so the keep rule shows as "every own value stays".
  const json fixture = readFixture();
  for (const json& entry : fixture.at("events")) {
    const Event event = builders().at(entry.at("case").get<std::string>())(entry.at("payload"));
    // The own properties before the merge and all of them after it, from the same event, so any
    // difference comes from the context.
    const AnalyticsProperties own = event.caseProperties();
    const AnalyticsProperties all = event.properties();
    // at() throws if the merge lost a key, and the comparison catches a value that the context
    // replaced.
    for (const auto& [key, value] : own) EXPECT_EQ(all.at(key), value) << event.name() << " " << key;
    // Picks the events whose "context" is a shortcut import context. The onboarding step view has
    // to be named as an exception, because its payload has a key of that name holding a plain
    // string.
    if (entry.at("payload").contains("context") && event.name() != "onboarding:step_view") {
      // The sizes add up only if no key occurs on both sides. If a shared key is ever introduced,
      // the total is one lower and this line fails though the merge may be right.
      EXPECT_EQ(all.size(), own.size() + importContext(entry.at("payload")).analyticsProperties().size()) << event.name();
    } else {
      // Without an import context properties() must return just what caseProperties() does.
      EXPECT_EQ(all, own) << event.name();
    }
  }

  ShortcutImportContext context;
  context.runID = "run-ctx";
  context.tuningBucket = 9;
  // Phase topUp, 2 hours, no last end, 1 run: own values next to a context that has a run
  // identifier and a tuning bucket.
  const Event stuck(Event::ShortcutImportStuck{Event::ShortcutImportPhase::topUp, 2, std::nullopt, 1, context});
  // "runs" from the case and "run_id" from the context look alike but are separate keys, and both
  // must survive.
  EXPECT_EQ(stuck.properties().at("runs"), AnalyticsValue(std::int64_t{1}));
  EXPECT_EQ(stuck.properties().at("run_id"), AnalyticsValue("run-ctx"));
  EXPECT_FALSE(stuck.properties().contains("last_end"));

  // "shortcut:install" carries exactly the context; "shortcut_run:start_fail" only its reason.
  EXPECT_EQ(Event(Event::ShortcutInstalled{context}).properties(), context.analyticsProperties());
  // No context is given to this case, so nothing may be merged in.
  EXPECT_EQ(toJSON(Event(Event::ShortcutRunStartRefused{Event::ShortcutStartRefusal::profileNotFetched}).properties()),
            json({{"reason", "profile_not_fetched"}}));

  // "insights:fail" always carries the failure's reason, over the report's own map (replace rule).
  const Event failed(Event::InsightsGenerationFailed{InsightsGenerationReport(true, false), InsightsGenerationFailure::timedOut});
  // The report was created without a failure; the reason comes from the second field of the
  // payload.
  EXPECT_EQ(failed.properties().at("reason"), AnalyticsValue("timed_out"));
}

TEST(AnalyticsEventCatalogue, ShareContextRedirections) {
  using Destination = Event::ShareDestination;
  // Shared by the checks below as the unchanged starting point: to messages, with a card type, no
  // source and real data.
  const Event::ShareContext start(journeys::ScreenshotPage::shareCards, std::nullopt, std::string("stamp"), Destination::messages, false);
  // Two redirections in a row, which is the case where the first request could be lost.
  const Event::ShareContext twice = start.redirected(Destination::instagram).redirected(Destination::more);
  EXPECT_EQ(twice.destination, Destination::more);
  // Still messages and not instagram: the second redirection must not overwrite what the first one
  // recorded.
  EXPECT_EQ(twice.requestedDestination, Destination::messages);
  // Redirecting to the current destination has to be a no-op; otherwise messages would be reported
  // as redirected to itself.
  EXPECT_EQ(start.redirected(Destination::messages), start);
  EXPECT_EQ(start.redirected(Destination::messages).requestedDestination, std::nullopt);

  // Continues from the redirected share, so the checks below also show that linking and picking
  // keep the earlier changes.
  const Event::ShareContext linked = twice.linked("card-1").picked("copy");
  EXPECT_EQ(linked.cardID, "card-1");
  EXPECT_EQ(linked.activityType, "copy");
  EXPECT_EQ(linked.requestedDestination, Destination::messages);
  EXPECT_EQ(linked.destination, Destination::more);
  EXPECT_EQ(linked.cardType, "stamp");
  // `start` is still as it was built, without a requested destination, card id or activity, since
  // the calls above worked on copies. "is_sample" is missing because the flag is false.
  EXPECT_EQ(toJSON(start.analyticsProperties()), json({{"page", "share_cards"}, {"destination", "messages"}, {"card_type", "stamp"}}));
}

TEST(AnalyticsEventCatalogue, SampleFlagsAndOptionalKeys) {
  // Same flag value as the next check but the other rule: a saved card leaves out a false
  // "is_sample", the end of the weekly wrapped sends it.
  const Event card(Event::CardSaved{journeys::ScreenshotPage::shareCards, "stamp", Event::SaveAction::save, false});
  EXPECT_FALSE(card.properties().contains("is_sample"));
  EXPECT_EQ(toJSON(Event(Event::WeeklyWrappedCompleted{false}).properties()), json({{"is_sample", false}}));
  EXPECT_EQ(toJSON(Event(Event::RatingPromptShown{Event::RatingPromptTrigger::setup, std::nullopt}).properties()),
            json({{"trigger", "setup"}}));
  // The qualifier none leaves no key.
  EXPECT_EQ(toJSON(Event(Event::ScreenViewed{journeys::ScreenshotPage::home, journeys::ScreenshotQualifier::none}).properties()),
            json({{"page", "home"}}));
  // Client, source, scope, chats and send mode, one key each; the scope all doesn't suppress the
  // count.
  EXPECT_EQ(Event(Event::AgentAccessAllowed{Event::AgentClient::claude, Event::AgentApprovalSource::link,
                                            Event::AgentAccessScope::all, 3, Event::AgentSendMode::off})
                .properties()
                .size(),
            5u);
  // `removed` is 0 and still counted among the four.
  EXPECT_EQ(Event(Event::AgentAccessSharesChanged{Event::AgentAccessScope::chosen, 1, 1, 0}).properties().size(), 4u);
  EXPECT_EQ(toJSON(Event(Event::AgentAccessSendModeChanged{Event::AgentSendMode::off, Event::AgentClient::other}).properties()),
            json({{"mode", "off"}, {"agent_client", "other"}}));
  // Code 0 has to appear, which a test of the number for truth in place of the optional for
  // presence would get wrong.
  EXPECT_EQ(toJSON(Event(Event::SignInFailed{Event::SignInFailure::apple, 0}).properties()),
            json({{"reason", "apple"}, {"error_code", 0}}));
  // The raw value is in snake case, on_this_day, unlike the enumerator.
  EXPECT_EQ(toJSON(Event(Event::NotificationOpened{Event::NotificationKind::onThisDay}).properties()),
            json({{"kind", "on_this_day"}}));
  // A started import has a message count but no duration, so "duration" must not show up in any
  // form.
  EXPECT_EQ(toJSON(Event(Event::OnboardingImportProgressed{OnboardingAnalytics::ImportPhase::started, 5, std::nullopt}).properties()),
            json({{"phase", "started"}, {"messages", 5}}));

  ShortcutImportContext context;
  // Sets only what is needed: the remaining optionals, the presence and the context keep their
  // defaults.
  Event::ShortcutFirstImportCompleted first;
  first.messages = 10;
  first.lanes = 1;
  first.context = context;
  // Two of the keys come from the untouched context, which always sends its variant, current by
  // default, and its two-lanes flag. The empty presence and the five unset optionals add nothing.
  EXPECT_EQ(toJSON(Event(first).properties()),
            json({{"messages", 10}, {"lanes", 1}, {"shortcut_variant", "current"}, {"is_two_lanes_enabled", false}}));
}

// --- End to end -----------------------------------------------------------------------------------

// What the facade hands the analytics client for one event.
json captured(const Event& event, const runtime::Clock& clock) {
  // A braced list of pairs that each start with a string becomes a JSON object, so the result has
  // four keys. Empty person properties stay in it as {} and are compared too.
  return {{"event", std::string(event.name())},
          {"properties", toJSON(event.properties())},
          {"$set", toJSON(event.personProperties())},
          {"$set_once", toJSON(event.personPropertiesOnce(clock))}};
}

TEST(AnalyticsEventCatalogue, TheEventsThisProgramSendsEndToEnd) {
  // Fixed time for all three events; none of them sets anything once, so "$set_once" is expected
  // to be empty in each.
  runtime::VirtualClock clock(fixtureNow());
  SyncRunReport::Input run = successfulRun();
  // Gives the bundle build time but no persist time, which makes ten properties: the nine fixed
  // ones and "bundle_build_ms".
  run.timings = SyncRunReport::Timings(120, -1, 95'000'000, 400, 2600, 31'000, std::nullopt);
  // json::array makes the outer list an array whatever its elements look like, so the order of the
  // three events is part of the comparison.
  const json sent = json::array({
      captured(Event(Event::MacSyncCompleted{SyncRunReport(run)}), clock),
      captured(Event(Event::AppOpened{}), clock),
      captured(Event(Event::OnboardingStageReached{OnboardingStage::macMessageStats}), clock),
  });
  // Written out as text and not built with the code under test, so a renamed key or a changed
  // limit shows up. The limits are visible in it: 86400000, 1000000000 and the zeros.
  const json expected = json::parse(R"json([
    {"event": "mac_sync:end",
     "properties": {"mode": "full", "total_ms": 86400000, "addressbook_ms": 120, "conversations_ms": 0,
                    "messages_ms": 86400000, "serialization_ms": 400, "upload_ms": 2600, "conversations": 1000000000,
                    "messages": 0, "bundle_build_ms": 31000},
     "$set": {}, "$set_once": {}},
    {"event": "app:open", "properties": {"platform": "macos"}, "$set": {}, "$set_once": {}},
    {"event": "mac_onboarding:stage_view", "properties": {"stage": "mac_message_stats"}, "$set": {}, "$set_once": {}}
  ])json");
  // Prints the actual events, indented by two, when the comparison fails, so that they can be read
  // against the text above.
  EXPECT_EQ(sent, expected) << sent.dump(2);
}

}  // namespace
}  // namespace pandrel::analytics
