// The score cache and the contribution-key store over a settings file: exact keys, whole-second
// dates, entries kept apart by user, scope and metric, entries of the wrong kind or shape read as
// none, and contribution keys kept once they are long enough.

#include "analytics/anonymous_metric_caches.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/iso8601_instant.h"
#include "devserver_test_support.h"

namespace pandrel::analytics {
namespace {

constexpr const char* kScope = "all_time_messages:2026-12";
// The expected keys are written out in full and not built with anonymousMetricEntryKey, so a
// change to the key format fails here instead of changing both sides alike.
constexpr const char* kScoreKey = "anonymousMetricScore.u-42.all_time_messages_2026-12.all_time_messages";
constexpr const char* kContributionKey =
    "anonymousMetricContributionKey.u-42.all_time_messages_2026-12.all_time_messages";

runtime::Date cacheDateAt(const char* text) { return core::ISO8601Instant::date(text).value(); }

CachedAnonymousMetricScore rankedRecord(const std::string& scope = kScope) {
  AnonymousMetricScore score;
  score.available = true;
  score.topPercent = 12;
  score.percentile = 88;
  score.sampleSize = 5210;
  score.scope = scope;
  score.metric = AnonymousMetricKind::allTimeMessages;
  // The quarter second is there to be lost: it shows that saving keeps whole seconds only.
  score.scoredAt = cacheDateAt("2026-12-15T11:38:34.250Z");
  return {score, 41234};
}

// Wraps text as the data kind of setting, which the store keeps distinct from a text setting with
// the same characters.
runtime::SettingsValue::Data bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Member order matters. The settings file lives in the folder, and both stores refer to settings_,
// so the members must be built in this order and are destroyed in reverse.
class AnonymousMetricCachesTest : public ::testing::Test {
 protected:
  devserver::TemporaryFolder folder_;
  runtime::SettingsStore settings_{folder_.path() / "settings.json"};
  AnonymousMetricScoreCache cache_{settings_};
  AnonymousMetricContributionKeyStore keys_{settings_};
};

TEST_F(AnonymousMetricCachesTest, SavedScoreIsDataUnderTheExactKeyAndLoadsAtWholeSeconds) {
  cache_.save(rankedRecord(), "u-42");
  // Comparing the whole key list also shows that the save wrote nothing else.
  EXPECT_EQ(settings_.keys(), std::vector<std::string>{kScoreKey});
  const auto stored = settings_.data(kScoreKey);
  ASSERT_TRUE(stored.has_value());
  // Parsed with the JSON library directly, so the stored form is checked without relying on the
  // decoder that load uses.
  const auto json = nlohmann::json::parse(std::string(stored->begin(), stored->end()));
  EXPECT_EQ(json["score"]["scoredAt"], "2026-12-15T11:38:34Z");
  EXPECT_EQ(json["value"], 41234);

  // What another process sees in the file: the data entry under that key.
  runtime::SettingsStore reopened(settings_.path());
  const auto loaded = AnonymousMetricScoreCache(reopened).load("u-42", kScope, AnonymousMetricKind::allTimeMessages);
  ASSERT_TRUE(loaded.has_value());
  CachedAnonymousMetricScore expected = rankedRecord();
  // The record went in at 34.250 seconds and comes back at 34, so the original would not compare
  // equal.
  expected.score.scoredAt = cacheDateAt("2026-12-15T11:38:34Z");
  EXPECT_EQ(*loaded, expected);
}

TEST_F(AnonymousMetricCachesTest, EntriesAreKeptApartByUserScopeAndMetric) {
  cache_.save(rankedRecord(), "u-42");
  // The hit comes first as a control. Each load after it changes one part of the request, the
  // month, the user or the metric, or leaves the user out, and must miss.
  EXPECT_TRUE(cache_.load("u-42", kScope, AnonymousMetricKind::allTimeMessages).has_value());
  EXPECT_FALSE(cache_.load("u-42", "all_time_messages:2027-01", AnonymousMetricKind::allTimeMessages).has_value());
  EXPECT_FALSE(cache_.load("u-43", kScope, AnonymousMetricKind::allTimeMessages).has_value());
  EXPECT_FALSE(cache_.load("u-42", kScope, AnonymousMetricKind::weeklyMessages).has_value());
  EXPECT_FALSE(cache_.load(std::nullopt, kScope, AnonymousMetricKind::allTimeMessages).has_value());

  // Without a user nothing is written; a later save replaces the entry.
  cache_.save(rankedRecord("all_time_messages:2027-01"), std::nullopt);
  EXPECT_EQ(settings_.keys().size(), 1u);
  // Scope and metric are unchanged, so this record has the same key as the first one and takes its
  // place.
  CachedAnonymousMetricScore moved = rankedRecord();
  moved.value = 45000;
  cache_.save(moved, "u-42");
  EXPECT_EQ(cache_.load("u-42", kScope, AnonymousMetricKind::allTimeMessages)->value, 45000);
}

TEST_F(AnonymousMetricCachesTest, EntriesOfTheWrongKindOrShapeReadAsNoneAndStay) {
  // Most entries below start from this encoded record and differ from it in one respect, so a
  // refusal can be traced to that one change.
  const std::string good = coding::encodeJSON(rankedRecord());
  // If from does not occur, find gives npos and replace throws out_of_range. A change in the
  // encoded form therefore fails the test instead of leaving an entry unaltered unnoticed.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Reading is more lenient than writing: a fraction of a second is accepted although save does
  // not write one. The kind of the entry counts as much as its content, since the same JSON stored
  // as text does not load.
  const struct {
    const char* name;
    runtime::SettingsValue value;
    bool loads;
  } entries[] = {
      {"the saved form", bytes(good), true},
      {"a fraction of a second", bytes(replaced("11:38:34Z", "11:38:34.250Z")), true},
      {"scoredAt yesterday", bytes(replaced("2026-12-15T11:38:34Z", "yesterday")), false},
      {"metric monthly_messages", bytes(replaced("\"metric\":\"all_time_messages\"", "\"metric\":\"monthly_messages\"")), false},
      {"no value", bytes(replaced(",\"value\":41234", "")), false},
      {"not JSON", bytes("{\"score\":"), false},
      {"empty data", runtime::SettingsValue::Data{}, false},
      {"the JSON as text, not data", runtime::SettingsValue(good), false},
      {"a number", runtime::SettingsValue(std::int64_t{41234}), false},
  };
  for (const auto& entry : entries) {
    settings_.set(kScoreKey, entry.value);
    EXPECT_EQ(cache_.load("u-42", kScope, AnonymousMetricKind::allTimeMessages).has_value(), entry.loads) << entry.name;
    // object gives the entry whatever its kind, so data, text and number can all be compared with
    // what was set.
    EXPECT_EQ(settings_.object(kScoreKey), entry.value) << entry.name << ": a failed read leaves the entry";
  }
}

TEST_F(AnonymousMetricCachesTest, ContributionKeyIsMadeOnceAndKeptWhenLongEnough) {
  const std::string key = keys_.key("u-42", kScope, AnonymousMetricKind::allTimeMessages);
  // Two UUIDs of 36 characters and the "-" between them: 36 + 1 + 36 = 73.
  EXPECT_EQ(key.size(), 73u);
  // The fixed 4 is the UUID version digit, and 8, 9, A or B is the variant digit. Lower-case hex
  // does not match.
  static const std::regex uuidPair(
      "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}-"
      "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(key, uuidPair)) << key;
  EXPECT_EQ(settings_.string(kContributionKey), key);
  EXPECT_EQ(keys_.key("u-42", kScope, AnonymousMetricKind::allTimeMessages), key);
  // A second store object gives the same key, because the key lives in the settings and not in the
  // object.
  EXPECT_EQ(AnonymousMetricContributionKeyStore(settings_).key("u-42", kScope, AnonymousMetricKind::allTimeMessages), key);

  // Changing the scope, the metric or the user each leads to an entry of its own, and so to a
  // freshly made key.
  EXPECT_NE(keys_.key("u-42", "all_time_messages:2027-01", AnonymousMetricKind::allTimeMessages), key);
  EXPECT_NE(keys_.key("u-42", kScope, AnonymousMetricKind::weeklyMessages), key);
  EXPECT_NE(keys_.key("u-43", kScope, AnonymousMetricKind::allTimeMessages), key);

  // The limit is inclusive: 31 characters are replaced and 32 are kept.
  const struct {
    const char* name;
    runtime::SettingsValue stored;
    bool kept;
  } stored[] = {
      {"31 characters", std::string(31, 'k'), false},
      {"32 characters", std::string(32, 'k'), true},
      {"32 characters of two bytes each", [] {
         std::string text;
         // Each round adds one character of two bytes, so the text has 64 bytes and exactly the 32
         // characters required.
         for (int i = 0; i < 32; ++i) text += "\xC3\xA9";
         return runtime::SettingsValue(text);
       }(), true},
      {"data, not text", bytes(std::string(40, 'k')), false},
  };
  for (const auto& entry : stored) {
    // Overwrites whatever the previous case left, so the cases do not depend on their order.
    settings_.set(kContributionKey, entry.stored);
    const std::string got = keys_.key("u-42", kScope, AnonymousMetricKind::allTimeMessages);
    if (entry.kept) {
      // A kept key is returned unchanged; the result is wrapped so that it compares with the
      // stored setting in kind as well as text.
      EXPECT_EQ(runtime::SettingsValue(got), entry.stored) << entry.name;
    } else {
      EXPECT_EQ(got.size(), 73u) << entry.name;
      // The new key must also have replaced the refused entry, including the one that was data,
      // which now reads as text.
      EXPECT_EQ(settings_.string(kContributionKey), got) << entry.name;
    }
  }
}

}  // namespace
}  // namespace pandrel::analytics
