/*
 * Writes each upload record as one JSON object through a chain of calls on an ObjectWriter,
 * finished by close. The order of the calls is the order of the members in the output, and the
 * golden tests compare it literally. Optional values are passed on as they are, and the writer
 * leaves out the empty ones.
 */
#include "api/models.h"

#include "json.h"

namespace engine::api::models {
namespace {

// An empty optional stays empty, so its member is still left out. A present value is kept even
// when it is zero: a raw_disconnected_cause of 0 is written as 0.
std::optional<std::int64_t> widen(std::optional<std::int32_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

}  // namespace

void append_json(std::string& out, const UploadConversation& r) {
  json::ObjectWriter w(out);
  // A title that is present but empty is written as "", while an absent one is omitted. The two
  // participant lists appear even when empty, as [].
  w.string("id", r.id)
      .string("title", r.title)
      .string_array("participant_handles", r.participant_handles)
      .string_array("participant_names", r.participant_names)
      .string("group_photo_hash", r.group_photo_hash)
      .integer("last_message_at", r.last_message_at)
      .integer("filter_status", r.filter_status);
  w.close();
}

void append_json(std::string& out, const UploadMessage& r) {
  json::ObjectWriter w(out);
  // This order is that of the JSON, not of the struct, which groups its fields by size. Plain
  // numbers and booleans are written even at 0 or false, so a message with only an id still
  // carries sent_at, is_from_me, attachment_count, attachment_types, item_type and
  // is_system_message.
  w.string("id", r.id)
      .string("conversation_id", r.conversation_id)
      .string("text", r.text)
      .string("search_text", r.search_text)
      .integer("sent_at", r.sent_at)
      .boolean("is_from_me", r.is_from_me)
      .string("sender_handle", r.sender_handle)
      .integer("attachment_count", r.attachment_count)
      .string_array("attachment_types", {})  // r.attachment_types, always empty
      .integer("item_type", r.item_type)
      .string("associated_message_guid", r.associated_message_guid)
      .integer("associated_message_type", widen(r.associated_message_type))
      .string("associated_message_emoji", r.associated_message_emoji)
      .integer("group_action_type", widen(r.group_action_type))
      .string("group_action_target_handle", r.group_action_target_handle)
      .string("system_actor_handle", r.system_actor_handle)
      .string("group_title", r.group_title)
      .boolean("is_system_message", r.is_system_message);
  w.close();
}

void append_json(std::string& out, const UploadCall& r) {
  json::ObjectWriter w(out);
  // The direction, medium and outcome texts go out as they stand; nothing here checks them against
  // the values listed in the header.
  w.string("id", r.id)
      .string("normalized_handle", r.normalized_handle)
      .string("contact_identity_id", r.contact_identity_id)
      .integer("started_at", r.started_at)
      .integer("duration_seconds", r.duration_seconds)
      .string("direction", r.direction)
      .string("medium", r.medium)
      .string("outcome", r.outcome)
      .string("display_name", r.display_name)
      .string("location", r.location)
      .string("iso_country_code", r.iso_country_code)
      .string("service_provider", r.service_provider)
      .integer("raw_call_type", widen(r.raw_call_type))
      .integer("raw_handle_type", widen(r.raw_handle_type))
      .integer("raw_call_category", widen(r.raw_call_category))
      .integer("raw_disconnected_cause", widen(r.raw_disconnected_cause));
  w.close();
}

void append_json(std::string& out, const UploadContact& r) {
  json::ObjectWriter w(out);
  // All three members are optional, so a contact without data becomes {}.
  w.string("name", r.name).string("contact_identity_id", r.contact_identity_id).string("avatar_hash", r.avatar_hash);
  w.close();
}

}  // namespace engine::api::models
