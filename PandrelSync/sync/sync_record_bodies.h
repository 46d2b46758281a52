// The JSON forms of single synced records: a contact, a call, a conversation, a message and an image
// asset, one small body per kind that names a deleted record, and the contact of a bootstrap page.
//
// Plain values: the fields are public, given in the order of the JSON keys below (aggregate
// initialisation is the memberwise initialiser), stored unchanged and never validated. The
// conversation, message and call bodies carry exactly the keys of the conversation, message and
// call objects the bundle builder writes into its page documents, so one format serves both.
//
// Times are signed 64-bit milliseconds since 1970-01-01 00:00 UTC; durations whole seconds. The
// filter status, item type, associated message type, group action type and the four raw call fields
// are the Messages and call-history databases' own numbers, carried and never interpreted.
//
// JSON, every body alike (core/json_coding.h): keys are read in the order listed; a required key is
// read strictly (missing, null or the wrong type fails, a number outside the field's width is data
// corrupted), an optional key tolerantly (missing or null is absent); the first offending key fails
// the whole body. Members not listed are ignored. Writing puts every required field and every
// present optional field, in the listed order; null is never written. The one default of all the
// bodies: a contact's "replace_avatar_hash" missing or null reads as true (and is always written).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_coding.h"

namespace pandrel::sync {

// A contact, keyed by one handle:
// {"handle", "name"?, "contact_identity_id"?, "avatar_hash"?, "replace_avatar_hash" (default true), "is_self"}
struct SyncContactRecordBody {
  std::string handle;
  std::optional<std::string> name;
  std::optional<std::string> contactIdentityId;
  std::optional<std::string> avatarHash;
  bool replaceAvatarHash = true;
  bool isSelf = false;  // true for the user's own handle

  static SyncContactRecordBody decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const SyncContactRecordBody&, const SyncContactRecordBody&) = default;
};

// One entry of the call history:
// {"id", "normalized_handle", "contact_identity_id"?, "started_at", "duration_seconds", "direction",
//  "medium", "outcome", "display_name"?, "location"?, "iso_country_code"?, "service_provider"?,
//  "raw_call_type"?, "raw_handle_type"?, "raw_call_category"?, "raw_disconnected_cause"?}
// direction, medium and outcome are free text of the producer's vocabulary.
struct SyncCallRecordBody {
  std::string id;
  std::string normalizedHandle;
  std::optional<std::string> contactIdentityId;
  std::int64_t startedAt = 0;
  std::int32_t durationSeconds = 0;
  std::string direction;
  std::string medium;
  std::string outcome;
  std::optional<std::string> displayName;
  std::optional<std::string> location;
  std::optional<std::string> isoCountryCode;
  std::optional<std::string> serviceProvider;
  std::optional<std::int32_t> rawCallType;
  std::optional<std::int32_t> rawHandleType;
  std::optional<std::int32_t> rawCallCategory;
  std::optional<std::int32_t> rawDisconnectedCause;

  static SyncCallRecordBody decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const SyncCallRecordBody&, const SyncCallRecordBody&) = default;
};

// One conversation (chat):
// {"id", "title"?, "participant_handles", "participant_names"?, "group_photo_hash"?, "last_message_at",
//  "filter_status"}
struct SyncConversationRecordBody {
  std::string id;
  std::optional<std::string> title;
  std::vector<std::string> participantHandles;
  std::optional<std::vector<std::string>> participantNames;
  std::optional<std::string> groupPhotoHash;
  std::int64_t lastMessageAt = 0;
  std::int32_t filterStatus = 0;

  static SyncConversationRecordBody decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const SyncConversationRecordBody&, const SyncConversationRecordBody&) = default;
};

// One message:
// {"id", "conversation_id"?, "text"?, "search_text"?, "sent_at", "is_from_me", "sender_handle"?,
//  "attachment_count", "attachment_types", "item_type", "associated_message_guid"?,
//  "associated_message_type"?, "associated_message_emoji"?, "group_action_type"?,
//  "group_action_target_handle"?, "system_actor_handle"?, "group_title"?, "is_system_message"}
struct SyncMessageRecordBody {
  std::string id;
  std::optional<std::string> conversationId;
  std::optional<std::string> text;
  std::optional<std::string> searchText;
  std::int64_t sentAt = 0;
  bool isFromMe = false;
  std::optional<std::string> senderHandle;
  std::int32_t attachmentCount = 0;
  std::vector<std::string> attachmentTypes;
  std::int32_t itemType = 0;
  std::optional<std::string> associatedMessageGuid;
  std::optional<std::int32_t> associatedMessageType;
  std::optional<std::string> associatedMessageEmoji;
  std::optional<std::int32_t> groupActionType;
  std::optional<std::string> groupActionTargetHandle;
  std::optional<std::string> systemActorHandle;
  std::optional<std::string> groupTitle;
  bool isSystemMessage = false;

  static SyncMessageRecordBody decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const SyncMessageRecordBody&, const SyncMessageRecordBody&) = default;
};

// One image asset (an avatar or a group photo) carried inline: {"hash", "kind", "data_b64"}.
// The image bytes stay base64 text here; they are not decoded.
struct SyncAssetRefRecordBody {
  std::string hash;
  std::string kind;
  std::string dataBase64;

  static SyncAssetRefRecordBody decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const SyncAssetRefRecordBody&, const SyncAssetRefRecordBody&) = default;
};

// The deleted message, by message id: {"id"}
struct SyncMessageDeleteRecordBody {
  std::string id;

  static SyncMessageDeleteRecordBody decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const SyncMessageDeleteRecordBody&, const SyncMessageDeleteRecordBody&) = default;
};

// The deleted conversation, by conversation id: {"id"}
struct SyncConversationDeleteRecordBody {
  std::string id;

  static SyncConversationDeleteRecordBody decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const SyncConversationDeleteRecordBody&, const SyncConversationDeleteRecordBody&) = default;
};

// The deleted contact, by handle: {"handle"}
struct SyncContactDeleteRecordBody {
  std::string handle;

  static SyncContactDeleteRecordBody decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const SyncContactDeleteRecordBody&, const SyncContactDeleteRecordBody&) = default;
};

// The deleted call, by call id: {"id"}
struct SyncCallDeleteRecordBody {
  std::string id;

  static SyncCallDeleteRecordBody decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const SyncCallDeleteRecordBody&, const SyncCallDeleteRecordBody&) = default;
};

// The deleted image asset, by hash: {"hash"}
struct SyncAssetDeleteRecordBody {
  std::string hash;

  static SyncAssetDeleteRecordBody decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const SyncAssetDeleteRecordBody&, const SyncAssetDeleteRecordBody&) = default;
};

// A contact as a bootstrap page carries it, under its key in the page's "contacts" map: only
// {"name"?, "contact_identity_id"?, "avatar_hash"?}. The handle is the map key, and the user's own
// handles are the page's "self_handles", so neither "handle" nor "is_self" is read here.
struct SyncPageContactRecordBody {
  std::optional<std::string> name;
  std::optional<std::string> contactIdentityId;
  std::optional<std::string> avatarHash;

  static SyncPageContactRecordBody decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const SyncPageContactRecordBody&, const SyncPageContactRecordBody&) = default;
};

}  // namespace pandrel::sync
