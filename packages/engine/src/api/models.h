// The upload records a snapshot carries: conversations, messages, calls and contacts, each with its
// compact JSON form. Optional members that hold nothing are left out of the JSON; these records never
// write null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chunked_list.h"
#include "inline_text.h"
#include "optional_text.h"

namespace engine::api::models {

struct UploadConversation {
  std::string id;                            // the chat guid
  std::optional<std::string> title;          // display name, unchanged (an empty name stays "")
  std::vector<std::string> participant_handles;
  std::vector<std::string> participant_names;  // one per handle, same order
  std::optional<std::string> group_photo_hash;
  std::int64_t last_message_at = 0;  // Unix epoch ms, 0 without messages
  std::int32_t filter_status = 0;
  bool operator==(const UploadConversation&) const = default;
};

// A list of texts that is always empty, taking no room in the record that holds it: a million
// messages carry one each.
struct AlwaysEmptyTextList {
  static constexpr std::size_t size() { return 0; }
  static constexpr bool empty() { return true; }
  const std::string* begin() const { return nullptr; }
  const std::string* end() const { return nullptr; }
  bool operator==(const AlwaysEmptyTextList&) const = default;
};

struct UploadMessage {
  // Texts first and the small numbers together at the end: a million of these are held at once, so
  // the optional texts are OptionalText (8 bytes each) rather than std::optional<std::string> (40).
  InlineText id;  // the message guid, kept in the record (a GUID's 36 bytes need no heap block)
  OptionalText conversation_id;
  OptionalText text;
  OptionalText search_text;
  OptionalText sender_handle;
  OptionalText associated_message_guid;
  OptionalText associated_message_emoji;
  OptionalText group_action_target_handle;
  OptionalText system_actor_handle;  // a copy of sender_handle
  OptionalText group_title;
  [[no_unique_address]] AlwaysEmptyTextList attachment_types;
  std::int64_t sent_at = 0;                   // Unix epoch ms
  std::optional<std::int32_t> associated_message_type;
  std::optional<std::int32_t> group_action_type;  // never 0
  std::int32_t attachment_count = 0;
  std::int32_t item_type = 0;
  bool is_from_me = false;
  bool is_system_message = false;
  bool operator==(const UploadMessage&) const = default;
};

struct UploadCall {
  std::string id;  // the call's unique id or its fallback id
  std::string normalized_handle;
  std::optional<std::string> contact_identity_id;
  std::int64_t started_at = 0;  // Unix epoch ms
  std::int32_t duration_seconds = 0;
  std::string direction;  // "incoming" or "outgoing"
  std::string medium;     // "phone", "facetime_audio", "facetime_video" or "unknown"
  std::string outcome;    // "answered", "missed" or "unanswered"
  std::optional<std::string> display_name;
  std::optional<std::string> location;
  std::optional<std::string> iso_country_code;
  std::optional<std::string> service_provider;
  std::optional<std::int32_t> raw_call_type;
  std::optional<std::int32_t> raw_handle_type;
  std::optional<std::int32_t> raw_call_category;
  std::optional<std::int32_t> raw_disconnected_cause;
  bool operator==(const UploadCall&) const = default;
};

// The contact data of one handle; the handle itself is the record's key in the export's contact map.
struct UploadContact {
  std::optional<std::string> name;
  std::optional<std::string> contact_identity_id;
  std::optional<std::string> avatar_hash;
  bool operator==(const UploadContact&) const = default;
};

// Handle text -> contact record, ascending by handle bytes.
using UploadContactMap = std::map<std::string, UploadContact>;
// Picture hash (64 lower-case hex digits) -> standard padded Base64 of the JPEG bytes, ascending by hash.
using ImageAssetMap = std::map<std::string, std::string>;

// Everything a snapshot carries: the export's records without its summary and time.
struct UploadRecords {
  std::vector<UploadConversation> conversations;
  ChunkedList<UploadMessage> messages;
  std::vector<UploadCall> calls;
  UploadContactMap contacts;
  ImageAssetMap image_assets;
  std::vector<std::string> self_handles;  // ascending byte order, no duplicates
  std::optional<std::string> self_display_name;
  std::optional<std::string> self_avatar_hash;  // its image is in image_assets
  bool operator==(const UploadRecords&) const = default;
};

// Append each record's compact JSON object to `out`.
void append_json(std::string& out, const UploadConversation& record);
void append_json(std::string& out, const UploadMessage& record);
void append_json(std::string& out, const UploadCall& record);
void append_json(std::string& out, const UploadContact& record);

}  // namespace engine::api::models
