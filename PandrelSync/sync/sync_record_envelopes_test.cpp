/*
 * Checks how bootstrap pages and delta bundles are read from JSON, and how delta bundles are
 * written back. The tests start from a few fixed documents, alter single members with withMember,
 * and decode the result as one of the two envelopes. Successful reads are compared through the
 * accessors, failed ones by error kind and by the path of the offending key. Delta bundles are
 * also encoded again, which shows which keys are written and in which order; pages are only read.
 * The documents are shared between tests, so a changed record or key there shifts the expected
 * counts and paths further down.
 */
#include "sync/sync_record_envelopes.h"

#include <gtest/gtest.h>

#include "sync/record_test_support.h"

namespace pandrel::sync {
namespace {

using coding::decodeJSON;
using coding::encodeJSON;
using Kind = coding::JSONDecodingErrorKind;
using testing::decodeOrFail;
using testing::expectDecodeFailure;
using testing::withMember;

// The header page the bundle builder writes for a user with no records (202 bytes).
constexpr std::string_view kEngineHeaderPage =
    R"({"version":2,"page_index":0,"page_count":3,"user_id":"u1","synced_at":1700000000000,"conversations":[],)"
    R"("messages":[],"calls":[],"contacts":{},"image_assets":{},"self_handles":[],"avatars_included":true})";

// Holds just the keys a page must have, so removing one or setting it to null has to fail, while
// the collections and flags show their defaults.
constexpr const char* kMinimalPage =
    R"({"version":2,"page_index":1,"page_count":4,"user_id":"user-1","synced_at":1700000000000})";

// The values are picked to differ from the defaults: avatars_included is false where a missing key
// gives true. The first message has no conversation_id and the second contact is an empty object,
// so optional record fields are covered too.
constexpr const char* kFullPage = R"({"version":2,"page_index":0,"page_count":1,"user_id":"user-1",
  "synced_at":1700000000000,
  "conversations":[{"id":"chat-1","participant_handles":["+15551230001"],"last_message_at":1,"filter_status":0}],
  "messages":[{"id":"m1","sent_at":2,"is_from_me":true,"attachment_count":0,"attachment_types":[],"item_type":0,
               "is_system_message":false},
              {"id":"m2","conversation_id":"chat-1","text":"hi","sent_at":3,"is_from_me":false,
               "attachment_count":0,"attachment_types":[],"item_type":0,"is_system_message":false}],
  "calls":[{"id":"k1","normalized_handle":"+15551230001","started_at":4,"duration_seconds":60,
            "direction":"incoming","medium":"audio","outcome":"answered"}],
  "contacts":{"+15551230001":{"name":"Ada","avatar_hash":"av1"},"ada@example.com":{}},
  "image_assets":{"av1":"iVBORw0KGgo="},
  "self_handles":["+15551239999"],"self_display_name":"Me","self_avatar_hash":"av0","avatars_included":false})";

// Leaves out avatars_included and four of the five deletion lists on purpose, so that decoding has
// to fill them in and encoding has to write them. The contact "h" lacks replace_avatar_hash while
// "me" sets it to false.
constexpr const char* kDelta = R"({"version":1,"user_id":"user-1","synced_at":1700000000000,
  "conversations":[{"id":"c1","participant_handles":[],"last_message_at":1,"filter_status":0},
                   {"id":"c2","participant_handles":["h"],"last_message_at":2,"filter_status":1}],
  "messages":[{"id":"m1","sent_at":2,"is_from_me":true,"attachment_count":0,"attachment_types":[],"item_type":0,
               "is_system_message":false},
              {"id":"m2","sent_at":3,"is_from_me":true,"attachment_count":0,"attachment_types":[],"item_type":0,
               "is_system_message":false},
              {"id":"m3","sent_at":4,"is_from_me":false,"attachment_count":0,"attachment_types":[],"item_type":0,
               "is_system_message":true}],
  "calls":[{"id":"k1","normalized_handle":"h","started_at":4,"duration_seconds":0,"direction":"outgoing",
            "medium":"audio","outcome":"missed"}],
  "contacts":{"h":{"handle":"h","is_self":false},"me":{"handle":"me","is_self":true,"replace_avatar_hash":false}},
  "image_assets":{"av1":"iVBORw0KGgo="},
  "self_handles":["me","me@example.com"],
  "deleted_message_ids":["m0"]})";

TEST(SyncBootstrapPage, VersionIsCheckedFirst) {
  // Has two faults besides the version, a string page_index and no user_id. An error that still
  // names "version" therefore proves that the version is judged before those keys are read.
  const std::string badEverywhereElse = withMember(withMember(kMinimalPage, "page_index", R"("x")"), "user_id", "");
  // An empty replacement text removes the member, hence keyNotFound. Versions 3 and 1 are integers
  // that fail the comparison with the supported version, while "2" and 2.5 already fail as
  // integers, with typeMismatch and dataCorrupted respectively.
  const std::tuple<std::string, Kind> cases[] = {
      {withMember(kMinimalPage, "version", "3"), Kind::dataCorrupted},
      {withMember(badEverywhereElse, "version", "3"), Kind::dataCorrupted},
      {withMember(kMinimalPage, "version", "1"), Kind::dataCorrupted},
      {withMember(kMinimalPage, "version", R"("2")"), Kind::typeMismatch},
      {withMember(kMinimalPage, "version", "2.5"), Kind::dataCorrupted},
      {withMember(kMinimalPage, "version", "null"), Kind::valueNotFound},
      {withMember(kMinimalPage, "version", ""), Kind::keyNotFound},
  };
  for (const auto& [json, kind] : cases) expectDecodeFailure<SyncBootstrapPage>(json, kind, "version");

  // The kind alone can't tell an unsupported version from a malformed number such as 2.5, since
  // both are dataCorrupted; the message can.
  const auto error = decodeJSON<SyncBootstrapPage>(withMember(badEverywhereElse, "version", "3")).error();
  EXPECT_EQ(error.debugDescription(), "Unsupported bootstrap page version");
  EXPECT_EQ(SyncBootstrapPage::supportedVersion, 2);
}

TEST(SyncBootstrapPage, RequiredKeysAndRecordFailures) {
  // A name starting with a slash reaches into nested values, and the expected error path writes
  // the same place with dots and brackets: /messages/1/attachment_types becomes
  // messages[1].attachment_types. The synced_at value is 2^64 - 1, beyond the signed 64-bit
  // maximum. Null is tolerated for a whole collection but not for an entry inside one, so
  // image_assets.av1 fails. The number 0 is not taken as a boolean.
  const std::tuple<std::string, Kind, const char*> cases[] = {
      {withMember(kMinimalPage, "page_index", ""), Kind::keyNotFound, "page_index"},
      {withMember(kMinimalPage, "page_count", "null"), Kind::valueNotFound, "page_count"},
      {withMember(kMinimalPage, "user_id", "7"), Kind::typeMismatch, "user_id"},
      {withMember(kMinimalPage, "synced_at", "18446744073709551615"), Kind::dataCorrupted, "synced_at"},
      {withMember(kMinimalPage, "conversations", "{}"), Kind::typeMismatch, "conversations"},
      {withMember(kFullPage, "/messages/1/attachment_types", ""), Kind::keyNotFound, "messages[1].attachment_types"},
      {withMember(kFullPage, "/contacts/ada@example.com/name", "1"), Kind::typeMismatch,
       "contacts.ada@example.com.name"},
      {withMember(kFullPage, "/image_assets/av1", "null"), Kind::valueNotFound, "image_assets.av1"},
      {withMember(kFullPage, "self_handles", R"("me")"), Kind::typeMismatch, "self_handles"},
      {withMember(kFullPage, "avatars_included", "0"), Kind::typeMismatch, "avatars_included"},
  };
  for (const auto& [json, kind, path] : cases) expectDecodeFailure<SyncBootstrapPage>(json, kind, path);
}

TEST(SyncBootstrapPage, Decodes) {
  struct Case {
    const char* name;
    std::string json;
    std::int64_t pageIndex, pageCount;
    std::size_t conversations, messages, calls, contacts, assets;
    // Optional so that an absent list and a present empty one stay distinct; a page keeps that
    // difference.
    std::optional<std::vector<std::string>> selfHandles;
    std::optional<std::string> selfDisplayName;
    bool avatarsIncluded;
  };
  // The header page expects an empty self handle list, not an absent one. Index 5 with count 2 is
  // accepted because the two are not compared. In the null case the full page's one call and two
  // contacts drop to 0, and avatars_included goes from false back to its default, true.
  const Case cases[] = {
      {"the bundle builder's header page", std::string(kEngineHeaderPage), 0, 3, 0, 0, 0, 0, 0,
       std::vector<std::string>{}, std::nullopt, true},
      {"only the five required keys", kMinimalPage, 1, 4, 0, 0, 0, 0, 0, std::nullopt, std::nullopt, true},
      {"index beyond the count", withMember(withMember(kMinimalPage, "page_index", "5"), "page_count", "2"), 5, 2, 0,
       0, 0, 0, 0, std::nullopt, std::nullopt, true},
      {"null collections and flags", withMember(withMember(withMember(kFullPage, "calls", "null"), "contacts", "null"),
                                                "avatars_included", "null"),
       0, 1, 1, 2, 0, 0, 1, std::vector<std::string>{"+15551239999"}, "Me", true},
      {"every key", kFullPage, 0, 1, 1, 2, 1, 2, 1, std::vector<std::string>{"+15551239999"}, "Me", false},
      {"an unknown member", withMember(kMinimalPage, "extra", R"({"a":[1]})"), 1, 4, 0, 0, 0, 0, 0, std::nullopt,
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = decodeOrFail<SyncBootstrapPage>(c.json);
    // Guards the dereferences below. A failure here leaves the whole test, so later cases do not
    // run; the trace names the case that stopped it.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->version(), 2);
    EXPECT_EQ(page->pageIndex(), c.pageIndex);
    EXPECT_EQ(page->pageCount(), c.pageCount);
    EXPECT_EQ(page->conversations().size(), c.conversations);
    EXPECT_EQ(page->messages().size(), c.messages);
    EXPECT_EQ(page->calls().size(), c.calls);
    EXPECT_EQ(page->contacts().size(), c.contacts);
    EXPECT_EQ(page->imageAssets().size(), c.assets);
    EXPECT_EQ(page->selfHandles(), c.selfHandles);
    EXPECT_EQ(page->selfDisplayName(), c.selfDisplayName);
    EXPECT_EQ(page->avatarsIncluded(), c.avatarsIncluded);
  }
  EXPECT_EQ(kEngineHeaderPage.size(), 202u);

  // The table compares mostly sizes; this second read checks the values inside the records and
  // maps.
  const auto page = decodeOrFail<SyncBootstrapPage>(kFullPage);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->userId(), "user-1");
  EXPECT_EQ(page->syncedAt(), 1700000000000);
  EXPECT_EQ(page->messages()[1].text, "hi");
  // The outer parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the commas inside the braces. The middle field is absent in the document.
  EXPECT_EQ(page->contacts().at("+15551230001"), (SyncPageContactRecordBody{"Ada", std::nullopt, "av1"}));
  // An empty contact object still makes an entry, equal to a default record.
  EXPECT_EQ(page->contacts().at("ada@example.com"), SyncPageContactRecordBody{});
  EXPECT_EQ(page->imageAssets().at("av1"), "iVBORw0KGgo=");
  EXPECT_EQ(page->selfAvatarHash(), "av0");
}

// Reads `json` as a delta bundle and writes it again, as a parsed value.
nlohmann::json rewrittenDelta(const std::string& json) {
  // The result is a plain nlohmann::json, which sorts object keys, so it serves for looking up
  // values but not for checking the written order. A failed read gives a null value.
  const auto delta = decodeOrFail<SyncDeltaBundle>(json);
  return delta ? nlohmann::json::parse(encodeJSON(*delta)) : nlohmann::json();
}

TEST(SyncDeltaBundle, DecodesDefaultsAndWritesEveryCollection) {
  const auto delta = decodeOrFail<SyncDeltaBundle>(kDelta);
  ASSERT_TRUE(delta);
  // 2 conversations + 3 messages + 1 call + 2 contacts + 1 asset + 2 self handles + 1 deleted
  // message = 12.
  EXPECT_EQ(delta->logicalRecordCount(), 12u);
  EXPECT_EQ(delta->contacts().at("me").replaceAvatarHash, false);
  // A missing replace_avatar_hash reads as true, whereas the explicit false of "me" is kept.
  EXPECT_EQ(delta->contacts().at("h").replaceAvatarHash, true);
  EXPECT_TRUE(delta->avatarsIncluded());

  const nlohmann::json written = rewrittenDelta(kDelta);
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they stand in the text, which the order comparison below
  // depends on.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(encodeJSON(*delta));
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  // self_display_name and self_avatar_hash are absent from the bundle and so from this list, while
  // the four deletion lists missing in the input do appear.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "user_id", "synced_at", "conversations", "messages", "calls",
                                            "contacts", "image_assets", "self_handles", "avatars_included",
                                            "deleted_message_ids", "deleted_conversation_ids",
                                            "deleted_contact_handles", "deleted_call_ids", "deleted_asset_hashes"}));
  EXPECT_EQ(written.at("deleted_call_ids"), nlohmann::json::array());
  EXPECT_EQ(written.at("deleted_message_ids"), nlohmann::json::array({"m0"}));
  // Writing what was read reads back the same bundle.
  EXPECT_EQ(decodeOrFail<SyncDeltaBundle>(written.dump()), delta);

  struct Case {
    const char* name;
    std::string json;
    // Receives the decoded bundle together with its re-encoded form, so one case can check both
    // directions.
    std::function<void(const SyncDeltaBundle&, const nlohmann::json& written)> check;
  };
  const Case cases[] = {
      {"version 7", withMember(kDelta, "version", "7"),
       [](const SyncDeltaBundle& d, const nlohmann::json& w) {
         // Unlike a page, a delta bundle takes any version number and writes it back unchanged.
         EXPECT_EQ(d.version(), 7);
         EXPECT_EQ(w.at("version"), 7);
       }},
      {"negative version", withMember(kDelta, "version", "-1"),
       [](const SyncDeltaBundle& d, const nlohmann::json&) { EXPECT_EQ(d.version(), -1); }},
      {"empty self handles", withMember(kDelta, "self_handles", "[]"),
       [](const SyncDeltaBundle& d, const nlohmann::json& w) {
         EXPECT_EQ(d.selfHandles(), std::nullopt);
         EXPECT_FALSE(w.contains("self_handles"));
         // The two self handles no longer count: 12 - 2 = 10.
         EXPECT_EQ(d.logicalRecordCount(), 10u);
       }},
      {"avatars_included false", withMember(kDelta, "avatars_included", "false"),
       [](const SyncDeltaBundle& d, const nlohmann::json& w) {
         EXPECT_FALSE(d.avatarsIncluded());
         EXPECT_EQ(w.at("avatars_included"), false);
       }},
      {"avatars_included null", withMember(kDelta, "avatars_included", "null"),
       [](const SyncDeltaBundle& d, const nlohmann::json&) { EXPECT_TRUE(d.avatarsIncluded()); }},
      {"only the required keys", R"({"version":1,"user_id":"u","synced_at":0,"messages":null})",
       [](const SyncDeltaBundle& d, const nlohmann::json& w) {
         EXPECT_EQ(d.logicalRecordCount(), 0u);
         // Compares the whole object, so an extra key, or a null written for an absent optional,
         // would fail here.
         EXPECT_EQ(w, nlohmann::json::parse(
                          R"({"version":1,"user_id":"u","synced_at":0,"conversations":[],"messages":[],"calls":[],)"
                          R"("contacts":{},"image_assets":{},"avatars_included":true,"deleted_message_ids":[],)"
                          R"("deleted_conversation_ids":[],"deleted_contact_handles":[],"deleted_call_ids":[],)"
                          R"("deleted_asset_hashes":[]})"));
       }},
      {"self fields", withMember(withMember(kDelta, "self_display_name", R"("Me")"), "self_avatar_hash", R"("a")"),
       [](const SyncDeltaBundle& d, const nlohmann::json& w) {
         EXPECT_EQ(d.selfDisplayName(), "Me");
         EXPECT_EQ(w.at("self_avatar_hash"), "a");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decodeOrFail<SyncDeltaBundle>(c.json);
    ASSERT_TRUE(decoded);
    c.check(*decoded, nlohmann::json::parse(encodeJSON(*decoded)));
  }
}

TEST(SyncDeltaBundle, Failures) {
  // The duration 2147483648 is one more than a signed 32-bit integer can hold. A wrong element
  // type is reported at its index, as in deleted_call_ids[0], and an object for self_handles fails
  // although null or an empty list would be accepted.
  const std::tuple<std::string, Kind, const char*> cases[] = {
      {withMember(kDelta, "version", ""), Kind::keyNotFound, "version"},
      {withMember(kDelta, "version", R"("1")"), Kind::typeMismatch, "version"},
      {withMember(kDelta, "user_id", "null"), Kind::valueNotFound, "user_id"},
      {withMember(kDelta, "synced_at", ""), Kind::keyNotFound, "synced_at"},
      {withMember(kDelta, "/contacts/h/is_self", ""), Kind::keyNotFound, "contacts.h.is_self"},
      {withMember(kDelta, "/calls/0/duration_seconds", "2147483648"), Kind::dataCorrupted, "calls[0].duration_seconds"},
      {withMember(kDelta, "deleted_call_ids", R"([1])"), Kind::typeMismatch, "deleted_call_ids[0]"},
      {withMember(kDelta, "self_handles", "{}"), Kind::typeMismatch, "self_handles"},
  };
  for (const auto& [json, kind, path] : cases) expectDecodeFailure<SyncDeltaBundle>(json, kind, path);
}

TEST(SyncDeltaBundle, ConstructorKeepsSelfHandlesAbsentOrNonEmpty) {
  // Varies only the self handles; one deleted message and one deleted asset are fixed, so the
  // record count is 2 plus the number of handles.
  auto make = [](std::optional<std::vector<std::string>> selfHandles) {
    return SyncDeltaBundle(3, "u", 5, {}, {}, {}, {}, {}, std::move(selfHandles), std::nullopt, std::nullopt, false,
                           {"m"}, {}, {}, {}, {"a"});
  };
  EXPECT_EQ(make(std::vector<std::string>{}).selfHandles(), std::nullopt);
  EXPECT_EQ(make(std::nullopt).selfHandles(), std::nullopt);
  EXPECT_EQ(make(std::vector<std::string>{"me"}).selfHandles(), (std::vector<std::string>{"me"}));
  // 1 self handle + 1 deleted message + 1 deleted asset = 3.
  EXPECT_EQ(make(std::vector<std::string>{"me"}).logicalRecordCount(), 3u);
  // Compares the raw text, which fixes key order and compact spacing as well as the missing
  // self_handles key.
  EXPECT_EQ(encodeJSON(make(std::vector<std::string>{})),
            R"({"version":3,"user_id":"u","synced_at":5,"conversations":[],"messages":[],"calls":[],"contacts":{},)"
            R"("image_assets":{},"avatars_included":false,"deleted_message_ids":["m"],"deleted_conversation_ids":[],)"
            R"("deleted_contact_handles":[],"deleted_call_ids":[],"deleted_asset_hashes":["a"]})");
}

}  // namespace
}  // namespace pandrel::sync
