/*
 * Pins the exact JSON text of the string escaper and of the four upload records. Records go
 * through to_json and are compared with whole literals, so a change in member order, spacing or
 * the handling of empty values fails here. Adding or moving a member means updating these literals
 * together with append_json.
 */
#include "api/models.h"

#include <gtest/gtest.h>

#include "json.h"

namespace engine::api::models {
namespace {

// The record's type selects the append_json overload. The string starts empty, so the result is
// that one object and nothing else.
template <typename T>
std::string to_json(const T& record) {
  std::string out;
  append_json(out, record);
  return out;
}

TEST(JsonStrings, Escapes) {
  // The input is a std::string rather than a C string so that the case with a zero byte keeps its
  // length of 1. The slash, 0x7F and UTF-8 bytes are expected to pass through unescaped.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"héllo 👋 東京", "\"héllo 👋 東京\""},
      // Longer texts: escapes at the start, in the middle and at the end of eight-byte words.
      {"0123456789abcdef\"", R"("0123456789abcdef\"")"},
      {"\n0123456789abcdef", R"("\n0123456789abcdef")"},
      {"01234567\\89abcdef\t01234", R"("01234567\\89abcdef\t01234")"},
      {"0123456\x1f" + std::string(9, 'x') + "\x7f\xc3\xa9", "\"0123456\\u001f" + std::string(9, 'x') + "\x7f\xc3\xa9\""},
  };
  // In the longer cases the escaped bytes sit at chosen offsets: the quote at 16, the newline at
  // 0, the backslash at 8 with the tab at 17, and 0x1F at 7, the last byte of the first eight.
  for (const Case& c : cases) {
    std::string out;
    json::append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(UploadRecords, GoldenJson) {
  // The values are matched to the struct's fields by position, so reordering the fields changes
  // what this means. The missing photo hash must leave no member behind, and the negative time
  // must keep its sign.
  UploadConversation conversation{"chat1", "Line\nTitle 🎉", {"+15551234567", "a@b.c"}, {"Ann", "a@b.c"},
                                  std::nullopt, -5, 0};
  EXPECT_EQ(to_json(conversation),
            "{\"id\":\"chat1\",\"title\":\"Line\\nTitle 🎉\",\"participant_handles\":[\"+15551234567\",\"a@b.c\"],"
            "\"participant_names\":[\"Ann\",\"a@b.c\"],\"last_message_at\":-5,\"filter_status\":0}");

  // Here the title is present but empty, which must give "title":"" rather than no title, and both
  // empty lists must give [].
  UploadConversation untitled{"c", std::string(), {}, {}, "h", 0, 1};
  EXPECT_EQ(to_json(untitled),
            R"({"id":"c","title":"","participant_handles":[],"participant_names":[],"group_photo_hash":"h","last_message_at":0,"filter_status":1})");

  // Sets few fields, to show which members a sparse message still writes. It also covers
  // sender_handle and system_actor_handle, which the fuller message below leaves unset; between
  // them the two records exercise every member.
  UploadMessage message;
  message.id = "m1";
  message.sent_at = -1000;
  message.sender_handle = "+1555";
  message.system_actor_handle = "+1555";
  message.associated_message_type = 2000;
  EXPECT_EQ(to_json(message),
            R"({"id":"m1","sent_at":-1000,"is_from_me":false,"sender_handle":"+1555","attachment_count":0,)"
            R"("attachment_types":[],"item_type":0,"associated_message_type":2000,"system_actor_handle":"+1555",)"
            R"("is_system_message":false})");

  UploadMessage full;
  full.id = "m2";
  full.conversation_id = "chat1";
  full.text = "hi";
  full.search_text = "hi";
  // This value does not fit in 32 bits, so it would expose a narrowing on the way to the JSON.
  full.sent_at = 1700000000000;
  full.is_from_me = true;
  full.attachment_count = 1;
  full.item_type = 1;
  full.associated_message_guid = "p:0/g";
  full.associated_message_type = 3000;
  full.associated_message_emoji = "👍";
  full.group_action_type = 1;
  full.group_action_target_handle = "+1666";
  full.group_title = "Trip";
  full.is_system_message = true;
  EXPECT_EQ(to_json(full),
            R"({"id":"m2","conversation_id":"chat1","text":"hi","search_text":"hi","sent_at":1700000000000,)"
            R"("is_from_me":true,"attachment_count":1,"attachment_types":[],"item_type":1,)"
            R"("associated_message_guid":"p:0/g","associated_message_type":3000,"associated_message_emoji":"👍",)"
            R"("group_action_type":1,"group_action_target_handle":"+1666","group_title":"Trip","is_system_message":true})");

  // The last four values are the raw type 8, the handle type 2, no category and the cause 0. The
  // category must vanish while the zero cause stays.
  UploadCall call{"id1", "+15551234567", "CID", 1700000000123, 61, "outgoing", "facetime_video", "answered",
                  "Ann", std::nullopt, "us", std::nullopt, 8, 2, std::nullopt, 0};
  EXPECT_EQ(to_json(call),
            R"({"id":"id1","normalized_handle":"+15551234567","contact_identity_id":"CID","started_at":1700000000123,)"
            R"("duration_seconds":61,"direction":"outgoing","medium":"facetime_video","outcome":"answered",)"
            R"("display_name":"Ann","iso_country_code":"us","raw_call_type":8,"raw_handle_type":2,)"
            R"("raw_disconnected_cause":0})");

  // The three contacts have no, one and all members set, which also checks that commas appear only
  // between members that are written.
  EXPECT_EQ(to_json(UploadContact{}), "{}");
  EXPECT_EQ(to_json(UploadContact{std::nullopt, "X", std::nullopt}), R"({"contact_identity_id":"X"})");
  EXPECT_EQ(to_json(UploadContact{"Zoë \"Z\"", "X", "ab"}),
            R"({"name":"Zoë \"Z\"","contact_identity_id":"X","avatar_hash":"ab"})");
}

}  // namespace
}  // namespace engine::api::models
