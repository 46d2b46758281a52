/*
 * Turns each synced record body into one JSON object and back. A decode opens the value as an
 * object, pulls out the keys it knows and returns a filled struct; the matching encode opens an
 * object on the writer and puts out the same keys in the same order. The two halves of a pair
 * share only their key strings, so a key added, renamed or moved in one has to change in the other
 * too. The deletion bodies go through two small helpers, because each holds a single required
 * string. Nothing is kept between calls, and no field is checked against another.
 */
#include "sync/sync_record_bodies.h"

#include <string_view>
#include <utility>

namespace pandrel::sync {

using coding::JSONObjectReader;
using coding::JSONObjectWriter;
using coding::JSONValueReader;
using coding::JSONValueWriter;

namespace {

// The delete bodies: one required string under one key.
std::string decodeOnlyString(const JSONValueReader& reader, std::string_view key) {
  // The value must be an object: a JSON array fails here with a type mismatch at the empty path,
  // before the key is looked up. The string is returned by value, so it does not depend on the
  // temporary object reader.
  return reader.readObject().decode<std::string>(key);
}

// Counterpart of decodeOnlyString; a call with key "id" and value "m" gives {"id":"m"}. Both
// helpers must be handed the same key for a deletion to read back what it wrote.
void encodeOnlyString(JSONValueWriter& writer, std::string_view key, const std::string& value) {
  JSONObjectWriter object = writer.writeObject();
  object.encode(key, value);
}

}  // namespace

// ---- SyncContactRecordBody ----

SyncContactRecordBody SyncContactRecordBody::decode(const JSONValueReader& reader) {
  // Statement order decides which bad key is reported: with "handle" and "is_self" both missing,
  // the error names "handle".
  const JSONObjectReader object = reader.readObject();
  SyncContactRecordBody body;
  body.handle = object.decode<std::string>("handle");
  body.name = object.decodeIfPresent<std::string>("name");
  body.contactIdentityId = object.decodeIfPresent<std::string>("contact_identity_id");
  body.avatarHash = object.decodeIfPresent<std::string>("avatar_hash");
  // Missing and null both arrive as an empty optional, which value_or turns into true. Only
  // absence is forgiven: the text "true" is still a type mismatch. The field's own initialiser is
  // also true but is overwritten here, so the two defaults have to be changed together.
  body.replaceAvatarHash = object.decodeIfPresent<bool>("replace_avatar_hash").value_or(true);
  // Required even though the field starts as false: a body without it is rejected instead of being
  // taken for another person's contact.
  body.isSelf = object.decode<bool>("is_self");
  return body;
}

void SyncContactRecordBody::encode(JSONValueWriter& writer) const {
  JSONObjectWriter object = writer.writeObject();
  object.encode("handle", handle);
  // An optional is skipped only when it holds no value. A present but empty string is written as
  // "", so the difference between empty and absent survives a round trip.
  object.encodeIfPresent("name", name);
  object.encodeIfPresent("contact_identity_id", contactIdentityId);
  object.encodeIfPresent("avatar_hash", avatarHash);
  // Written even when the input left it out, so such a contact comes back one key longer, with
  // "replace_avatar_hash":true.
  object.encode("replace_avatar_hash", replaceAvatarHash);
  object.encode("is_self", isSelf);
}

// ---- SyncCallRecordBody ----

SyncCallRecordBody SyncCallRecordBody::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  SyncCallRecordBody body;
  body.id = object.decode<std::string>("id");
  body.normalizedHandle = object.decode<std::string>("normalized_handle");
  body.contactIdentityId = object.decodeIfPresent<std::string>("contact_identity_id");
  // Needs the 64-bit width: a time such as 1700000000123 is far above the 32-bit limit of
  // 2147483647.
  body.startedAt = object.decode<std::int64_t>("started_at");
  // 2147483647 is the largest value accepted; 2147483648 fails the body instead of wrapping to a
  // negative duration. Negative values within the width pass.
  body.durationSeconds = object.decode<std::int32_t>("duration_seconds");
  body.direction = object.decode<std::string>("direction");
  body.medium = object.decode<std::string>("medium");
  body.outcome = object.decode<std::string>("outcome");
  body.displayName = object.decodeIfPresent<std::string>("display_name");
  body.location = object.decodeIfPresent<std::string>("location");
  body.isoCountryCode = object.decodeIfPresent<std::string>("iso_country_code");
  body.serviceProvider = object.decodeIfPresent<std::string>("service_provider");
  // Optional covers absence, not range: null leaves the field empty, while -2147483649 fails the
  // whole call. Zero is a real value here and differs from absent.
  body.rawCallType = object.decodeIfPresent<std::int32_t>("raw_call_type");
  body.rawHandleType = object.decodeIfPresent<std::int32_t>("raw_handle_type");
  body.rawCallCategory = object.decodeIfPresent<std::int32_t>("raw_call_category");
  body.rawDisconnectedCause = object.decodeIfPresent<std::int32_t>("raw_disconnected_cause");
  return body;
}

void SyncCallRecordBody::encode(JSONValueWriter& writer) const {
  JSONObjectWriter object = writer.writeObject();
  object.encode("id", id);
  object.encode("normalized_handle", normalizedHandle);
  object.encodeIfPresent("contact_identity_id", contactIdentityId);
  object.encode("started_at", startedAt);
  object.encode("duration_seconds", durationSeconds);
  object.encode("direction", direction);
  object.encode("medium", medium);
  object.encode("outcome", outcome);
  object.encodeIfPresent("display_name", displayName);
  object.encodeIfPresent("location", location);
  object.encodeIfPresent("iso_country_code", isoCountryCode);
  object.encodeIfPresent("service_provider", serviceProvider);
  // Presence is what counts, not the number, so a stored 0 is written as 0 and only an empty
  // optional drops its key.
  object.encodeIfPresent("raw_call_type", rawCallType);
  object.encodeIfPresent("raw_handle_type", rawHandleType);
  object.encodeIfPresent("raw_call_category", rawCallCategory);
  object.encodeIfPresent("raw_disconnected_cause", rawDisconnectedCause);
}

// ---- SyncConversationRecordBody ----

SyncConversationRecordBody SyncConversationRecordBody::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  SyncConversationRecordBody body;
  body.id = object.decode<std::string>("id");
  body.title = object.decodeIfPresent<std::string>("title");
  // The key must be there, but the list may be empty. One bad element fails the body, and the
  // error path carries its index: ["a",1] is reported at participant_handles[1].
  body.participantHandles = object.decode<std::vector<std::string>>("participant_handles");
  // Absent and [] are kept apart, which is why the vector sits inside an optional. Its length is
  // not compared with participant_handles, so code that pairs the two lists by index must check
  // both sizes.
  body.participantNames = object.decodeIfPresent<std::vector<std::string>>("participant_names");
  body.groupPhotoHash = object.decodeIfPresent<std::string>("group_photo_hash");
  body.lastMessageAt = object.decode<std::int64_t>("last_message_at");
  body.filterStatus = object.decode<std::int32_t>("filter_status");
  return body;
}

void SyncConversationRecordBody::encode(JSONValueWriter& writer) const {
  JSONObjectWriter object = writer.writeObject();
  object.encode("id", id);
  object.encodeIfPresent("title", title);
  object.encode("participant_handles", participantHandles);
  // An empty list that is present is written as []; only an empty optional omits the key.
  object.encodeIfPresent("participant_names", participantNames);
  object.encodeIfPresent("group_photo_hash", groupPhotoHash);
  object.encode("last_message_at", lastMessageAt);
  object.encode("filter_status", filterStatus);
}

// ---- SyncMessageRecordBody ----

SyncMessageRecordBody SyncMessageRecordBody::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  SyncMessageRecordBody body;
  body.id = object.decode<std::string>("id");
  // A message can be read without its conversation, so users of the body must handle an empty
  // conversationId.
  body.conversationId = object.decodeIfPresent<std::string>("conversation_id");
  body.text = object.decodeIfPresent<std::string>("text");
  body.searchText = object.decodeIfPresent<std::string>("search_text");
  body.sentAt = object.decode<std::int64_t>("sent_at");
  body.isFromMe = object.decode<bool>("is_from_me");
  body.senderHandle = object.decodeIfPresent<std::string>("sender_handle");
  // Read independently of the list below: a count of 2 beside a single attachment type still
  // decodes.
  body.attachmentCount = object.decode<std::int32_t>("attachment_count");
  body.attachmentTypes = object.decode<std::vector<std::string>>("attachment_types");
  body.itemType = object.decode<std::int32_t>("item_type");
  // The associated and group action keys are each optional on their own. No combination is
  // enforced, so a type may arrive without its guid.
  body.associatedMessageGuid = object.decodeIfPresent<std::string>("associated_message_guid");
  body.associatedMessageType = object.decodeIfPresent<std::int32_t>("associated_message_type");
  body.associatedMessageEmoji = object.decodeIfPresent<std::string>("associated_message_emoji");
  body.groupActionType = object.decodeIfPresent<std::int32_t>("group_action_type");
  body.groupActionTargetHandle = object.decodeIfPresent<std::string>("group_action_target_handle");
  body.systemActorHandle = object.decodeIfPresent<std::string>("system_actor_handle");
  body.groupTitle = object.decodeIfPresent<std::string>("group_title");
  body.isSystemMessage = object.decode<bool>("is_system_message");
  return body;
}

void SyncMessageRecordBody::encode(JSONValueWriter& writer) const {
  JSONObjectWriter object = writer.writeObject();
  object.encode("id", id);
  object.encodeIfPresent("conversation_id", conversationId);
  object.encodeIfPresent("text", text);
  object.encodeIfPresent("search_text", searchText);
  object.encode("sent_at", sentAt);
  object.encode("is_from_me", isFromMe);
  object.encodeIfPresent("sender_handle", senderHandle);
  // Count and list are written even for a message with no attachments, as 0 and [], because decode
  // requires both keys.
  object.encode("attachment_count", attachmentCount);
  object.encode("attachment_types", attachmentTypes);
  object.encode("item_type", itemType);
  object.encodeIfPresent("associated_message_guid", associatedMessageGuid);
  object.encodeIfPresent("associated_message_type", associatedMessageType);
  object.encodeIfPresent("associated_message_emoji", associatedMessageEmoji);
  object.encodeIfPresent("group_action_type", groupActionType);
  object.encodeIfPresent("group_action_target_handle", groupActionTargetHandle);
  object.encodeIfPresent("system_actor_handle", systemActorHandle);
  object.encodeIfPresent("group_title", groupTitle);
  object.encode("is_system_message", isSystemMessage);
}

// ---- SyncAssetRefRecordBody ----

SyncAssetRefRecordBody SyncAssetRefRecordBody::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  SyncAssetRefRecordBody body;
  body.hash = object.decode<std::string>("hash");
  body.kind = object.decode<std::string>("kind");
  // The JSON key is shorter than the field name; both directions must keep "data_b64". Any string
  // is accepted, so malformed base64 only shows up where the text is later decoded.
  body.dataBase64 = object.decode<std::string>("data_b64");
  return body;
}

void SyncAssetRefRecordBody::encode(JSONValueWriter& writer) const {
  JSONObjectWriter object = writer.writeObject();
  object.encode("hash", hash);
  object.encode("kind", kind);
  object.encode("data_b64", dataBase64);
}

// ---- The delete bodies ----

SyncMessageDeleteRecordBody SyncMessageDeleteRecordBody::decode(const JSONValueReader& reader) {
  // The braces fill the struct's single field; a second field would need its own value here.
  return {decodeOnlyString(reader, "id")};
}
void SyncMessageDeleteRecordBody::encode(JSONValueWriter& writer) const { encodeOnlyString(writer, "id", id); }

SyncConversationDeleteRecordBody SyncConversationDeleteRecordBody::decode(const JSONValueReader& reader) {
  // Message, conversation and call deletions have the same JSON shape, so the text alone cannot
  // tell them apart: the caller has to know the kind and pick the type.
  return {decodeOnlyString(reader, "id")};
}
void SyncConversationDeleteRecordBody::encode(JSONValueWriter& writer) const { encodeOnlyString(writer, "id", id); }

SyncContactDeleteRecordBody SyncContactDeleteRecordBody::decode(const JSONValueReader& reader) {
  // Contacts are deleted by "handle", matching the required key of the contact body; {"id":"h"}
  // fails with "handle" not found.
  return {decodeOnlyString(reader, "handle")};
}
void SyncContactDeleteRecordBody::encode(JSONValueWriter& writer) const {
  encodeOnlyString(writer, "handle", handle);
}

SyncCallDeleteRecordBody SyncCallDeleteRecordBody::decode(const JSONValueReader& reader) {
  return {decodeOnlyString(reader, "id")};
}
void SyncCallDeleteRecordBody::encode(JSONValueWriter& writer) const { encodeOnlyString(writer, "id", id); }

SyncAssetDeleteRecordBody SyncAssetDeleteRecordBody::decode(const JSONValueReader& reader) {
  // Uses the same "hash" key that identifies the asset in SyncAssetRefRecordBody.
  return {decodeOnlyString(reader, "hash")};
}
void SyncAssetDeleteRecordBody::encode(JSONValueWriter& writer) const { encodeOnlyString(writer, "hash", hash); }

// ---- SyncPageContactRecordBody ----

SyncPageContactRecordBody SyncPageContactRecordBody::decode(const JSONValueReader& reader) {
  // With three optional keys, even {} decodes, to a body with no values. The input must still be
  // an object.
  const JSONObjectReader object = reader.readObject();
  SyncPageContactRecordBody body;
  body.name = object.decodeIfPresent<std::string>("name");
  body.contactIdentityId = object.decodeIfPresent<std::string>("contact_identity_id");
  body.avatarHash = object.decodeIfPresent<std::string>("avatar_hash");
  return body;
}

void SyncPageContactRecordBody::encode(JSONValueWriter& writer) const {
  // The object is opened before any field is considered, so a contact with nothing set is written
  // as {}.
  JSONObjectWriter object = writer.writeObject();
  object.encodeIfPresent("name", name);
  object.encodeIfPresent("contact_identity_id", contactIdentityId);
  object.encodeIfPresent("avatar_hash", avatarHash);
}

}  // namespace pandrel::sync
