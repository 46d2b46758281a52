/*
 * Checks the seven sync enumerations against their raw-value tables. checkEnumeration walks one
 * table and tests each case's text, JSON round trip and hash, then spellings and JSON values that
 * must be refused. The second test pins selected case names to literal texts, which the
 * table-driven walk cannot do because it takes its expectations from the table itself.
 */
#include "sync/sync_enumerations.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <unordered_set>

#include "core/json_coding.h"

namespace pandrel::sync {
namespace {

using coding::decodeJSON;
using coding::encodeJSON;
using coding::JSONDecodingErrorKind;

// Every case of one enumeration: raw value, JSON round trip, hashing; then the texts and JSON
// values that must not give a case.
template <typename E>
void checkEnumeration(std::size_t expectedCount) {
  const auto& values = RawValueTable<E>::values;
  SCOPED_TRACE(std::string(RawValueTable<E>::typeName));
  // The caller states the count, so a row added to or lost from the table is noticed even though
  // the loop follows the table's own size.
  EXPECT_EQ(values.size(), expectedCount);
  std::unordered_set<E> seen;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Relies on cases being numbered from 0 without gaps, in table order; row i then belongs to
    // the case with value i.
    const auto value = static_cast<E>(i);
    const std::string raw(values[i]);
    EXPECT_EQ(rawValue(value), raw);
    EXPECT_EQ(fromRawValue<E>(raw), value);
    EXPECT_EQ(encodeJSON(value), "\"" + raw + "\"");
    const auto decoded = decodeJSON<E>("\"" + raw + "\"");
    // Stops this helper on a failure, before value() is read from a result that has none.
    ASSERT_TRUE(decoded.isSuccess()) << raw;
    EXPECT_EQ(decoded.value(), value);
    // The standard library gives equal hashes for a string and a string_view with the same text,
    // so both comparisons must hold.
    EXPECT_EQ(std::hash<E>{}(value), std::hash<std::string_view>{}(raw)) << raw;
    EXPECT_EQ(std::hash<E>{}(value), std::hash<std::string>{}(raw)) << raw;
    seen.insert(value);

    // Lookup is exact: other spellings of the same word give nothing.
    std::string capitalised = raw;
    // Works because the raw values start with a lower-case ASCII letter: 'f' is 102, and 102 - 97
    // + 65 = 70, which is 'F'.
    capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
    for (const std::string& other : {capitalised, " " + raw, raw + " "}) {
      EXPECT_EQ(fromRawValue<E>(other), std::nullopt) << other;
      const auto refused = decodeJSON<E>("\"" + other + "\"");
      ASSERT_TRUE(refused.isFailure()) << other;
      EXPECT_EQ(refused.error().kind(), JSONDecodingErrorKind::dataCorrupted) << other;
    }
  }
  // Equal sizes mean that no two cases collapsed into one set element.
  EXPECT_EQ(seen.size(), values.size());
  EXPECT_EQ(fromRawValue<E>(""), std::nullopt);

  // The numbers 0 and 2 show that a case's position is not accepted in place of its text. An array
  // holding a valid text is still the wrong type, and null is reported as a missing value.
  const std::pair<const char*, JSONDecodingErrorKind> refusals[] = {
      {R"("")", JSONDecodingErrorKind::dataCorrupted},
      {R"("unspecified")", JSONDecodingErrorKind::dataCorrupted},
      {"2", JSONDecodingErrorKind::typeMismatch},
      {"0", JSONDecodingErrorKind::typeMismatch},
      {"true", JSONDecodingErrorKind::typeMismatch},
      {R"(["messages"])", JSONDecodingErrorKind::typeMismatch},
      {"null", JSONDecodingErrorKind::valueNotFound},
  };
  for (const auto& [json, kind] : refusals) {
    const auto result = decodeJSON<E>(json);
    ASSERT_TRUE(result.isFailure()) << json;
    EXPECT_EQ(result.error().kind(), kind) << json;
  }
}

TEST(SyncEnumerations, EveryCaseOfAllSevenRoundTripsAndNothingElseDecodes) {
  checkEnumeration<SyncV5EventKind>(1);
  checkEnumeration<SyncV5SnapshotKind>(2);
  checkEnumeration<SyncV5SnapshotStatus>(4);
  checkEnumeration<SyncV5CurrentStatus>(3);
  checkEnumeration<SyncV5SnapshotReason>(6);
  checkEnumeration<SyncV5PushEnvironment>(2);
  checkEnumeration<SyncStream>(1);
}

TEST(SyncEnumerations, CasesMatchTheirTexts) {
  // Two swapped table rows would still pass checkEnumeration; these literals would catch that for
  // the cases listed.
  const std::tuple<std::string_view, std::string_view> cases[] = {
      {rawValue(SyncV5EventKind::newMessage), "new_message"},
      {rawValue(SyncV5SnapshotKind::compact), "compact"},
      {rawValue(SyncV5SnapshotStatus::superseded), "superseded"},
      {rawValue(SyncV5CurrentStatus::caughtUp), "caught_up"},
      {rawValue(SyncV5CurrentStatus::snapshotRequired), "snapshot_required"},
      {rawValue(SyncV5SnapshotReason::manifestTooLarge), "manifest_too_large"},
      {rawValue(SyncV5SnapshotReason::clientTooStale), "client_too_stale"},
      {rawValue(SyncV5PushEnvironment::production), "production"},
      {rawValue(SyncStream::messages), "messages"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
  for (const char* text : {"Full", " full", ""}) EXPECT_EQ(fromRawValue<SyncV5SnapshotKind>(text), std::nullopt) << text;
  EXPECT_EQ(fromRawValue<SyncV5SnapshotKind>("full"), SyncV5SnapshotKind::full);
}

}  // namespace
}  // namespace pandrel::sync
