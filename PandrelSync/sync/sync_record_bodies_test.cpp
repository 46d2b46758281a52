/*
 * Checks the record bodies by decoding JSON text, encoding the result and comparing what comes
 * out. One fixture per main record kind carries a full set of keys; the round-trip test uses them
 * as they are, and the table test changes them one or two keys at a time. Each table row holds
 * either an expected error kind and path or a check on the rewritten text, and one loop runs rows
 * of different body types through type-erased functions. The last test skips decoding and encodes
 * structs built by position.
 */
#include "sync/sync_record_bodies.h"

#include <gtest/gtest.h>

#include <functional>

#include "sync/record_test_support.h"

namespace pandrel::sync {
namespace {

using coding::decodeJSON;
using coding::encodeJSON;
using Kind = coding::JSONDecodingErrorKind;
using testing::decodeOrFail;
using testing::expectDecodeFailure;
using testing::withMember;

// Every key of each body, in its writing order.
constexpr const char* kContact =
    R"({"handle":"+15551230001","name":"Ada","contact_identity_id":"ci-1","avatar_hash":"av1",)"
    R"("replace_avatar_hash":false,"is_self":false})";
// The numbers probe edges: the duration is the largest 32-bit value, and the raw fields include -1
// and 0, so a reader that dropped zeros or refused negatives would break the round trip.
constexpr const char* kCall =
    R"({"id":"call-1","normalized_handle":"+15551230001","contact_identity_id":"ci-1","started_at":1700000000123,)"
    R"("duration_seconds":2147483647,"direction":"outgoing","medium":"facetime_video","outcome":"answered",)"
    R"("display_name":"Ada","location":"London","iso_country_code":"gb","service_provider":"com.apple.Telephony",)"
    R"("raw_call_type":1,"raw_handle_type":2,"raw_call_category":-1,"raw_disconnected_cause":0})";
// The negative time stands for a moment before 1970 and must pass through unchanged.
constexpr const char* kConversation =
    R"({"id":"chat-1","title":"Climbing","participant_handles":["+15551230001","ada@example.com"],)"
    R"("participant_names":["Ada","Ada L."],"group_photo_hash":"gp1","last_message_at":-5,"filter_status":1})";
constexpr const char* kMessage =
    R"({"id":"msg-1","conversation_id":"chat-1","text":"See you at 7 \ud83e\uddd7","search_text":"see you at 7",)"
    R"("sent_at":1700000000456,"is_from_me":true,"sender_handle":"+15551230001","attachment_count":2,)"
    R"("attachment_types":["public.jpeg","public.png"],"item_type":0,"associated_message_guid":"p:0/G1",)"
    R"("associated_message_type":2000,"associated_message_emoji":"👍","group_action_type":0,)"
    R"("group_action_target_handle":"+15551230002","system_actor_handle":"+15551230003","group_title":"Crag",)"
    R"("is_system_message":false})";
constexpr const char* kAsset = R"({"hash":"av1","kind":"avatar","data_b64":"iVBORw0KGgo="})";

// Decodes `json` as T and writes it again.
template <typename T>
std::string rewritten(const std::string& json) {
  // A failed decode gives an empty string, which equals none of the expected texts, and the empty
  // result is never dereferenced.
  const auto body = decodeOrFail<T>(json);
  return body ? encodeJSON(*body) : std::string();
}

// Comparing whole strings covers key order and spacing as well as values, so moving one encode
// line in a body compared this way fails the test.
TEST(SyncRecordBodies, EveryBodyRoundTripsEveryKeyInOrder) {
  EXPECT_EQ(rewritten<SyncContactRecordBody>(kContact), kContact);
  EXPECT_EQ(rewritten<SyncCallRecordBody>(kCall), kCall);
  EXPECT_EQ(rewritten<SyncConversationRecordBody>(kConversation), kConversation);
  // Compared as parsed documents because the fixture mixes escaped and plain emoji: equal content
  // may be spelled in different bytes. Member order plays no part in this comparison.
  EXPECT_EQ(nlohmann::json::parse(rewritten<SyncMessageRecordBody>(kMessage)), nlohmann::json::parse(kMessage));
  EXPECT_EQ(rewritten<SyncAssetRefRecordBody>(kAsset), kAsset);
  EXPECT_EQ(rewritten<SyncMessageDeleteRecordBody>(R"({"id":"m"})"), R"({"id":"m"})");
  EXPECT_EQ(rewritten<SyncConversationDeleteRecordBody>(R"({"id":"c"})"), R"({"id":"c"})");
  EXPECT_EQ(rewritten<SyncContactDeleteRecordBody>(R"({"handle":"h"})"), R"({"handle":"h"})");
  EXPECT_EQ(rewritten<SyncCallDeleteRecordBody>(R"({"id":"k"})"), R"({"id":"k"})");
  EXPECT_EQ(rewritten<SyncAssetDeleteRecordBody>(R"({"hash":"a"})"), R"({"hash":"a"})");
  EXPECT_EQ(rewritten<SyncPageContactRecordBody>(R"({"name":"Ada","contact_identity_id":"ci","avatar_hash":"a"})"),
            R"({"name":"Ada","contact_identity_id":"ci","avatar_hash":"a"})");

  // Decoded once more to look at the fields themselves, since a round trip alone would not show a
  // value that is misread and then written back the same way.
  const auto message = decodeOrFail<SyncMessageRecordBody>(kMessage);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, "See you at 7 \xF0\x9F\xA7\x97");
  EXPECT_EQ(message->associatedMessageType, 2000);
  EXPECT_EQ(message->attachmentTypes, (std::vector<std::string>{"public.jpeg", "public.png"}));
}

// One row: a body's JSON, changed at one key, and what reading and writing it again gives.
struct BodyCase {
  const char* name;
  std::string json;
  // This and rewrite hide the body type behind plain string signatures, which lets contacts, calls
  // and messages share one array.
  std::function<std::optional<coding::JSONDecodingError>(const std::string&)> decode;
  std::function<std::string(const std::string&)> rewrite;
  std::optional<std::pair<Kind, std::string>> failure;  // kind and path; none: decodes
  // May be left empty; the loop tests it before calling.
  std::function<void(const std::string& written)> check;
};

// Binds the type T into the two functions of a row; the lambdas capture nothing and get the JSON
// when the loop runs. The rewrite function takes the decoded value without testing for failure, so
// it may be called only after decode has returned no error.
template <typename T>
BodyCase bodyCase(const char* name, std::string json, std::optional<std::pair<Kind, std::string>> failure,
                  std::function<void(const std::string&)> check = nullptr) {
  return {name,
          std::move(json),
          [](const std::string& text) -> std::optional<coding::JSONDecodingError> {
            // Reduces the result to its error alone, so that the function's type no longer
            // mentions T.
            auto result = decodeJSON<T>(text);
            if (result.isFailure()) return result.error();
            return std::nullopt;
          },
          [](const std::string& text) { return encodeJSON(decodeJSON<T>(text).value()); },
          std::move(failure),
          std::move(check)};
}

// Builds a check for one member of the rewritten object. The value is JSON text, so a string needs
// its own quotes, as in R"("sideways")". An empty value means the member must be absent; it cannot
// clash with a real expectation, because empty text is not valid JSON.
std::function<void(const std::string&)> writes(const std::string& member, const std::string& value) {
  // Captured by copy, since the check runs long after the temporary arguments of the table are
  // gone.
  return [member, value](const std::string& written) {
    const auto object = nlohmann::json::parse(written);
    if (value.empty()) {
      EXPECT_FALSE(object.contains(member)) << written;
    } else {
      // Stops the check here when the member is missing; the at() call below would otherwise
      // throw.
      ASSERT_TRUE(object.contains(member)) << written;
      // Both sides are compared as JSON values, so true differs from the text "true".
      EXPECT_EQ(object.at(member), nlohmann::json::parse(value)) << written;
    }
  };
}

// Covers absent, null, mistyped and out-of-range keys. The range rows sit one step outside the
// limit: 2147483648 and -2147483649 for 32 bits, 9223372036854775808 for 64 bits. Each must be
// reported as corrupted data, not cut down to fit.
TEST(SyncRecordBodies, DefaultsRequiredKeysAndWidths) {
  // In a row, {} as the third argument means no failure is expected. An empty value given to
  // withMember takes the key out, whereas "null" keeps it with a null; for a required key these
  // give different errors, keyNotFound and valueNotFound.
  const BodyCase cases[] = {
      bodyCase<SyncContactRecordBody>("replace_avatar_hash missing", withMember(kContact, "replace_avatar_hash", ""),
                                      {}, writes("replace_avatar_hash", "true")),
      bodyCase<SyncContactRecordBody>("replace_avatar_hash null", withMember(kContact, "replace_avatar_hash", "null"),
                                      {}, writes("replace_avatar_hash", "true")),
      bodyCase<SyncContactRecordBody>("replace_avatar_hash false", kContact, {},
                                      writes("replace_avatar_hash", "false")),
      bodyCase<SyncContactRecordBody>("replace_avatar_hash as text",
                                      withMember(kContact, "replace_avatar_hash", R"("true")"),
                                      std::pair{Kind::typeMismatch, "replace_avatar_hash"}),
      bodyCase<SyncContactRecordBody>("contact without is_self", withMember(kContact, "is_self", ""),
                                      std::pair{Kind::keyNotFound, "is_self"}),
      bodyCase<SyncContactRecordBody>("contact with is_self null", withMember(kContact, "is_self", "null"),
                                      std::pair{Kind::valueNotFound, "is_self"}),
      bodyCase<SyncContactRecordBody>("contact name absent", withMember(kContact, "name", "null"), {},
                                      writes("name", "")),
      bodyCase<SyncConversationRecordBody>("conversation without participant_names",
                                           withMember(kConversation, "participant_names", ""), {},
                                           writes("participant_names", "")),
      bodyCase<SyncConversationRecordBody>("conversation without participant_handles",
                                           withMember(kConversation, "participant_handles", ""),
                                           std::pair{Kind::keyNotFound, "participant_handles"}),
      bodyCase<SyncConversationRecordBody>("empty lists stay empty",
                                           withMember(withMember(kConversation, "participant_handles", "[]"),
                                                      "participant_names", "[]"),
                                           {}, writes("participant_names", "[]")),
      bodyCase<SyncConversationRecordBody>("a handle that is not text",
                                           withMember(kConversation, "participant_handles", R"(["a",1])"),
                                           std::pair{Kind::typeMismatch, "participant_handles[1]"}),
      bodyCase<SyncMessageRecordBody>("message without attachment_types",
                                      withMember(kMessage, "attachment_types", ""),
                                      std::pair{Kind::keyNotFound, "attachment_types"}),
      bodyCase<SyncMessageRecordBody>("text null", withMember(kMessage, "text", "null"), {}, writes("text", "")),
      bodyCase<SyncMessageRecordBody>("is_from_me as a number", withMember(kMessage, "is_from_me", "1"),
                                      std::pair{Kind::typeMismatch, "is_from_me"}),
      // "sent_at" comes before "item_type": the first offending key in order is the one named.
      bodyCase<SyncMessageRecordBody>("first bad key in order",
                                      withMember(withMember(kMessage, "item_type", ""), "sent_at", "1.5"),
                                      std::pair{Kind::dataCorrupted, "sent_at"}),
      bodyCase<SyncCallRecordBody>("duration_seconds 2147483648", withMember(kCall, "duration_seconds", "2147483648"),
                                   std::pair{Kind::dataCorrupted, "duration_seconds"}),
      bodyCase<SyncCallRecordBody>("raw_call_type -2147483649", withMember(kCall, "raw_call_type", "-2147483649"),
                                   std::pair{Kind::dataCorrupted, "raw_call_type"}),
      bodyCase<SyncCallRecordBody>("raw_call_type null", withMember(kCall, "raw_call_type", "null"), {},
                                   writes("raw_call_type", "")),
      bodyCase<SyncCallRecordBody>("started_at beyond 64 bits", withMember(kCall, "started_at", "9223372036854775808"),
                                   std::pair{Kind::dataCorrupted, "started_at"}),
      bodyCase<SyncCallRecordBody>("free direction text", withMember(kCall, "direction", R"("sideways")"), {},
                                   writes("direction", R"("sideways")")),
      bodyCase<SyncContactRecordBody>("extra member on a contact", withMember(kContact, "extra", "1"), {},
                                      writes("extra", "")),
      bodyCase<SyncCallRecordBody>("extra member on a call", withMember(kCall, "extra", "1"), {}, writes("extra", "")),
      bodyCase<SyncConversationRecordBody>("extra member on a conversation", withMember(kConversation, "extra", "1"),
                                           {}, writes("extra", "")),
      bodyCase<SyncMessageRecordBody>("extra member on a message", withMember(kMessage, "extra", "1"), {},
                                      writes("extra", "")),
      bodyCase<SyncAssetRefRecordBody>("extra member on an asset", withMember(kAsset, "extra", "1"), {},
                                       writes("extra", "")),
      bodyCase<SyncCallDeleteRecordBody>("extra member on a deletion", R"({"id":"k","extra":1})", {},
                                         writes("extra", "")),
      bodyCase<SyncPageContactRecordBody>("page contact of no keys", "{}", {}, [](const std::string& written) {
        // Compares the whole text, which rules out any stray key, not just one named member.
        EXPECT_EQ(written, "{}");
      }),
      bodyCase<SyncAssetRefRecordBody>("asset writes data_b64", kAsset, {}, writes("data_b64", R"("iVBORw0KGgo=")")),
      bodyCase<SyncAssetRefRecordBody>("asset without data_b64", withMember(kAsset, "data_b64", ""),
                                       std::pair{Kind::keyNotFound, "data_b64"}),
      bodyCase<SyncContactDeleteRecordBody>("contact deletion by id", R"({"id":"h"})",
                                            std::pair{Kind::keyNotFound, "handle"}),
      bodyCase<SyncAssetDeleteRecordBody>("deletion that is not an object", R"(["a"])",
                                          std::pair{Kind::typeMismatch, ""}),
  };
  for (const BodyCase& c : cases) {
    // Adds the row's name to each failure message, as the assertions below are shared by all rows.
    SCOPED_TRACE(c.name);
    const std::string& json = c.json;
    const auto error = c.decode(json);
    if (c.failure) {
      // Guards the dereferences that follow. A failed ASSERT leaves the whole test, so the rows
      // after this one do not run.
      ASSERT_TRUE(error.has_value()) << "decoded: " << json;
      EXPECT_EQ(error->kind(), c.failure->first) << error->what();
      // The path must match exactly: a bad list element includes its index, and a value that is
      // not an object has the empty path.
      EXPECT_EQ(error->codingPath(), c.failure->second) << error->what();
      // A row that expects an error has no body to rewrite.
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, which is just when there is
    // an error to read.
    ASSERT_FALSE(error.has_value()) << error->what();
    const std::string written = c.rewrite(json);
    // Looks for the bare letters anywhere in the output, so a row expected to decode must not
    // contain "null" inside one of its strings.
    EXPECT_EQ(written.find("null"), std::string::npos) << written;
    // Calling an empty std::function would throw, so a decoding row added without a check still
    // runs the assertions above.
    if (c.check) c.check(written);
  }
}

TEST(SyncRecordBodies, MemberwiseValuesAreStoredUnchanged) {
  // Values are matched to fields by position: handle, three empty optionals, replaceAvatarHash,
  // isSelf. Swapping the two bools in the struct would still compile, but the expected text below
  // would no longer match.
  const SyncContactRecordBody contact{"", std::nullopt, std::nullopt, std::nullopt, false, true};
  EXPECT_EQ(encodeJSON(contact), R"({"handle":"","replace_avatar_hash":false,"is_self":true})");
  // The -1 lands in startedAt and the -30 in durationSeconds; the three empty strings are
  // direction, medium and outcome. Reordering the struct's fields shifts all of this.
  const SyncCallRecordBody call{"c",          "h",          std::nullopt, -1,           -30,          "",
                                "",           "",           std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Only the seven required keys appear: the nine empty optionals leave no trace, while empty
  // strings and negative numbers are written as they stand.
  EXPECT_EQ(encodeJSON(call),
            R"({"id":"c","normalized_handle":"h","started_at":-1,"duration_seconds":-30,"direction":"",)"
            R"("medium":"","outcome":""})");
}

}  // namespace
}  // namespace pandrel::sync
