/*
 * Pins the text and JSON forms of the analytics enums and of the small report structs built on
 * them. A shared template takes each listed enum through its table, both as raw text and as JSON.
 * The other tests fix exact spellings, the kind and path of decoding errors, and the optional
 * mismatch map of ShortcutLeftOutRows. A raw text that is changed consistently still passes the
 * round trip, so the literal strings in the later tests are what hold the spellings they name. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "analytics/analytics_event_vocabulary.h"
#include "analytics/insights_generation_report.h"
#include "analytics/onboarding_analytics.h"
#include "analytics/onboarding_stage.h"
#include "analytics/person_properties.h"
#include "analytics/shortcut_import.h"
#include "analytics/shortcut_run_report.h"
#include "core/json_coding.h"

namespace pandrel::analytics {
namespace {

using Event = ProductAnalyticsEventVocabulary;
using coding::JSONDecodingErrorKind;

// Gives the decoding error as a value of its own, so the case table can keep it after the outcome
// is gone. A decode that succeeds gives nullopt, which the loop over the table reports as a
// failure.
template <typename T>
std::optional<coding::JSONDecodingError> errorOf(std::string_view json) {
  auto outcome = coding::decodeJSON<T>(json);
  if (outcome.isSuccess()) return std::nullopt;
  return outcome.error();
}

// Every raw value builds its own case back, the values of one type are distinct, and the table
// covers every case up to the last one declared.
template <RawValueEnum E>
void expectRoundTrips(E last) {
  // The set holds views and copies no text, so it relies on rawValue handing out text that
  // outlives the call.
  std::set<std::string_view> seen;
  for (const E value : allCases<E>()) {
    EXPECT_EQ(fromRawValue<E>(rawValue(value)), value) << RawValueTable<E>::typeName;
    // insert reports false when the text is already in the set, so two cases with one text fail
    // here by name.
    EXPECT_TRUE(seen.insert(rawValue(value)).second) << RawValueTable<E>::typeName << " " << rawValue(value);
    const auto json = coding::encodeJSON(value);
    EXPECT_EQ(coding::decodeJSON<E>(json).value(), value) << json;
  }
  // The loop sees only what is in the table, so the expected end is passed in by the caller. If a
  // case is appended together with its table row, this fails until the call for that enum names
  // the new last case.
  EXPECT_EQ(allCases<E>().back(), last) << RawValueTable<E>::typeName;
}

// Each argument does two jobs: its type selects the enum, and its value is the case expected at
// the end of the table. A new enum gets the check only when a line is added here.
TEST(AnalyticsVocabulary, EveryTableRoundTrips) {
  expectRoundTrips(OnboardingStage::macComplete);
  expectRoundTrips(OnboardingAnalytics::Step::finale);
  expectRoundTrips(OnboardingAnalytics::Path::mac);
  expectRoundTrips(OnboardingAnalytics::Permission::notifications);
  expectRoundTrips(OnboardingAnalytics::PermissionResult::dismissed);
  expectRoundTrips(OnboardingAnalytics::ButtonKind::skip);
  expectRoundTrips(OnboardingAnalytics::ImportPhase::finished);
  expectRoundTrips(OnboardingAnalytics::Context::phoneSync);
  expectRoundTrips(Event::NotificationKind::agentSend);
  expectRoundTrips(Event::AgentApprovalSource::login);
  expectRoundTrips(Event::AgentClient::other);
  expectRoundTrips(Event::AgentAccessScope::chosen);
  expectRoundTrips(Event::AgentSendMode::unattended);
  expectRoundTrips(Event::AgentDisconnectReason::turnedOff);
  expectRoundTrips(Event::AgentSendRefusal::chatUnshared);
  expectRoundTrips(Event::InsightsGenerationSource::refreshPill);
  expectRoundTrips(Event::SignInFailure::other);
  expectRoundTrips(Event::AgentChatScope::global);
  expectRoundTrips(Event::RatingPromptTrigger::setup);
  expectRoundTrips(Event::RatingPromptAnswer::notReally);
  expectRoundTrips(Event::ReminderMethod::email);
  expectRoundTrips(Event::ReminderOutcome::failed);
  expectRoundTrips(Event::ShareDestination::more);
  expectRoundTrips(Event::SaveAction::save);
  expectRoundTrips(Event::ImportPowerReason::both);
  expectRoundTrips(Event::ShortcutRelaunchReason::hiddenPrompt);
  expectRoundTrips(Event::ShortcutVariant::current);
  expectRoundTrips(Event::ShortcutImportPhase::topUp);
  expectRoundTrips(Event::ThermalState::critical);
  expectRoundTrips(Event::AppState::locked);
  expectRoundTrips(Event::ShortcutStartRefusal::profileUnserved);
  expectRoundTrips(Event::ShortcutShareRefusal::dontAllow);
  expectRoundTrips(Event::ShortcutSyncFailure::other);
  expectRoundTrips(ProductPersonProperties::SyncSource::none);
  expectRoundTrips(ProductPersonProperties::ContactsAccess::notDetermined);
  expectRoundTrips(ProductPersonProperties::Notifications::notDetermined);
  expectRoundTrips(ProductFeatureFlag::onboardingRatingQuestion);
  expectRoundTrips(ShortcutRunReport::End::yielded);
  expectRoundTrips(ShortcutRunReport::BeginRefusal::featurePaused);
  expectRoundTrips(ShortcutRunReport::QueuedWork::rebuildSearch);
  expectRoundTrips(ShortcutRunReport::Handoff::runEnd);
  expectRoundTrips(ShortcutRunReport::Source::beside);
  expectRoundTrips(ShortcutLeftOutRows::Reason::unplacedSender);
  // The underscore keeps the case name clear of the C++ keyword; the raw text is plain "long", as
  // the JSON test below shows.
  expectRoundTrips(ShortcutLeftOutRows::TargetDatesMismatch::long_);
  expectRoundTrips(InsightsGenerationFailure::other);
}

// Lookup does not fold letter case and does not accept the C++ case name in place of the raw text.
// Most refusals are paired with the accepted spelling, so a lookup that refused everything would
// fail too.
TEST(AnalyticsVocabulary, BuildsOnlyFromTheExactText) {
  EXPECT_EQ(fromRawValue<Event::ShortcutSyncFailure>("Other"), std::nullopt);
  EXPECT_EQ(fromRawValue<Event::ShortcutSyncFailure>("other"), Event::ShortcutSyncFailure::other);
  // This text is a prefix of the next one, and each must find its own case, so matching on a
  // prefix would not do.
  EXPECT_EQ(fromRawValue<OnboardingAnalytics::Step>("notification_ask"), OnboardingAnalytics::Step::notificationAsk);
  EXPECT_EQ(fromRawValue<OnboardingAnalytics::Step>("notification_ask_before_import"),
            OnboardingAnalytics::Step::notificationAskBeforeImport);
  EXPECT_EQ(fromRawValue<OnboardingAnalytics::Step>("WELCOME"), std::nullopt);
  EXPECT_EQ(fromRawValue<OnboardingStage>("mac_welcomex"), std::nullopt);
  EXPECT_EQ(fromRawValue<ShortcutRunReport::End>("stoodDown"), std::nullopt);
  EXPECT_EQ(fromRawValue<ShortcutRunReport::End>("stood_down"), ShortcutRunReport::End::stoodDown);
  EXPECT_EQ(fromRawValue<InsightsGenerationFailure>("timedOut"), std::nullopt);
  EXPECT_EQ(fromRawValue<InsightsGenerationFailure>("timed_out"), InsightsGenerationFailure::timedOut);
  // The snake_case form that works for timed_out finds nothing here, so flag texts cannot be
  // derived from the case name by that pattern.
  EXPECT_EQ(fromRawValue<ProductFeatureFlag>("onboarding_rating_question"), std::nullopt);
  EXPECT_EQ(OnboardingAnalytics::version, 2);

  using Client = Event::AgentClient;
  // Fixes both the order and the membership. The two arrays must have the same length to be
  // comparable, so adding a client stops the build here until the list is extended.
  EXPECT_EQ(allCases<Client>(), (std::array{Client::claude, Client::chatgpt, Client::grok, Client::muse,
                                            Client::instinct, Client::other}));
  // The hash is that of the raw text, so it does not depend on where the case stands in the enum.
  EXPECT_EQ(RawValueHash<Client>{}(Client::grok), std::hash<std::string_view>{}("grok"));
}

// Three kinds of failure are told apart: a value of the right JSON type with unknown text is
// dataCorrupted, a value of the wrong JSON type is typeMismatch, and an absent required key is
// keyNotFound.
TEST(AnalyticsVocabulary, JSONFormsFailWithTypedErrors) {
  struct Case {
    std::string what;
    // Empty when the decode unexpectedly succeeded, which keeps that apart from an error of the
    // wrong kind.
    std::optional<coding::JSONDecodingError> error;
    JSONDecodingErrorKind kind;
    std::string path;
  };
  // The path is empty when the outermost value is at fault, and otherwise joins the keys with
  // dots. A missing key is named itself, as in "milliseconds". An unknown map key is part of the
  // path too: "unplacedSender" is the case name and not the raw text, so it fails at
  // "counts.unplacedSender". The number 2 is refused for a thermal state because enums are read
  // from text, not from a position.
  const std::vector<Case> cases = {
      {"warm thermal state", errorOf<Event::ThermalState>("\"warm\""),
       JSONDecodingErrorKind::dataCorrupted, ""},
      {"stoodDown end", errorOf<ShortcutRunReport::End>("\"stoodDown\""),
       JSONDecodingErrorKind::dataCorrupted, ""},
      {"thermal state as a number", errorOf<Event::ThermalState>("2"),
       JSONDecodingErrorKind::typeMismatch, ""},
      {"slowest work without milliseconds",
       errorOf<ShortcutRunReport::SlowestWork>(R"({"kind":"save"})"),
       JSONDecodingErrorKind::keyNotFound, "milliseconds"},
      {"slowest work of an unknown kind",
       errorOf<ShortcutRunReport::SlowestWork>(R"({"kind":"nap","milliseconds":3})"),
       JSONDecodingErrorKind::dataCorrupted, "kind"},
      {"left-out rows without counts", errorOf<ShortcutLeftOutRows>("{}"),
       JSONDecodingErrorKind::keyNotFound, "counts"},
      {"left-out rows keyed by case name",
       errorOf<ShortcutLeftOutRows>(R"({"counts":{"unplacedSender":2}})"),
       JSONDecodingErrorKind::dataCorrupted, "counts.unplacedSender"},
      {"left-out rows with an unknown mismatch",
       errorOf<ShortcutLeftOutRows>(R"({"counts":{},"mismatchedWindows":{"wide":1}})"),
       JSONDecodingErrorKind::dataCorrupted, "mismatchedWindows.wide"},
      {"left-out count as text", errorOf<ShortcutLeftOutRows>(R"({"counts":{"undated":"2"}})"),
       JSONDecodingErrorKind::typeMismatch, "counts.undated"},
      {"left-out rows as an array", errorOf<ShortcutLeftOutRows>("[]"),
       JSONDecodingErrorKind::typeMismatch, ""},
  };
  for (const Case& c : cases) {
    // Must be an ASSERT, since the lines below dereference the optional; the first case without an
    // error therefore ends the test.
    ASSERT_TRUE(c.error) << c.what;
    // The error's message is only printed, not compared, so its wording may change freely.
    EXPECT_EQ(c.error->kind(), c.kind) << c.what << ": " << c.error->what();
    EXPECT_EQ(c.error->codingPath(), c.path) << c.what;
  }
  EXPECT_EQ(coding::decodeJSON<Event::ThermalState>("\"serious\"").value(), Event::ThermalState::serious);
  const auto slowest = coding::decodeJSON<ShortcutRunReport::SlowestWork>(R"({"kind":"hand_over","milliseconds":7})");
  EXPECT_EQ(slowest.value(), (ShortcutRunReport::SlowestWork{ShortcutRunReport::QueuedWork::handOver, 7}));
  // Compared as exact text, which fixes the member order and the absence of spaces as well as the
  // values.
  EXPECT_EQ(coding::encodeJSON(slowest.value()), R"({"kind":"hand_over","milliseconds":7})");
}

TEST(ShortcutLeftOutRows, JSONFormTracksMismatchesOnlyWhenPresent) {
  using Rows = ShortcutLeftOutRows;
  // A new value starts with a map that is present but empty, so mismatches are tracked from the
  // start and the key is written even with nothing in it.
  EXPECT_EQ(coding::encodeJSON(Rows()), R"({"counts":{},"mismatchedWindows":{}})");

  // A missing key and an explicit null both mean that mismatches were not tracked, which differs
  // from an empty map.
  for (const char* text : {R"({"counts":{"unplaced_sender":2}})", R"({"counts":{"unplaced_sender":2},"mismatchedWindows":null})"}) {
    Rows rows = coding::decodeJSON<Rows>(text).value();
    EXPECT_EQ(rows.counts, (std::map<Rows::Reason, std::int64_t>{{Rows::Reason::unplacedSender, 2}})) << text;
    EXPECT_EQ(rows.mismatchedWindows, std::nullopt) << text;
    // Adding a mismatch to untracked rows is dropped and does not create the map, so a count begun
    // halfway cannot pass for a full one.
    rows.add(Rows::TargetDatesMismatch::short_);
    EXPECT_EQ(rows.mismatchedWindows, std::nullopt) << text;
    // The key is left out altogether, also for the input that carried null, so the two inputs end
    // in the same text.
    EXPECT_EQ(coding::encodeJSON(rows), R"({"counts":{"unplaced_sender":2}})");
  }

  Rows tracked;
  // This form adds a given number of rows to a reason, while the mismatch form adds one per call:
  // 3 undated rows and two calls for long_ give "undated":3 and "long":2.
  tracked.add(3, Rows::Reason::undated);
  tracked.add(Rows::TargetDatesMismatch::long_);
  tracked.add(Rows::TargetDatesMismatch::long_);
  const std::string json = coding::encodeJSON(tracked);
  EXPECT_EQ(json, R"({"counts":{"undated":3},"mismatchedWindows":{"long":2}})");
  EXPECT_EQ(coding::decodeJSON<Rows>(json).value(), tracked);
}

}  // namespace
}  // namespace pandrel::analytics
