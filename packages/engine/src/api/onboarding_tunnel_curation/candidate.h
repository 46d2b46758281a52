// The records that flow through deck curation: one harvested candidate message, and one pool entry
// pointing at a candidate by its position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace engine::api::onboarding_tunnel_curation {

// One deck candidate as the harvest builds it. `text` is white-space collapsed and at most 320
// characters; `sender_handle_id` is the other party's handle (for the user's own message in a direct
// conversation, the participant's), `sender_display_name` the contact name resolved for it.
struct TunnelMessageCandidate {
  std::string id;  // the message guid
  std::string chat_guid;
  std::string text;
  std::optional<std::string> chat_display_name;
  std::optional<std::string> sender_handle_id;
  std::optional<std::string> sender_display_name;
  std::int64_t message_date = 0;  // Unix epoch milliseconds
  std::uint64_t reaction_count = 0;
  std::uint64_t haha_reaction_count = 0;
  bool is_direct_conversation = false;
  bool is_from_me = false;
  bool operator==(const TunnelMessageCandidate&) const = default;
};

// A curation pool entry: the candidate's position in the kept candidate list and its score in the pool
// it was taken from.
struct Scored {
  std::uint64_t index = 0;
  double score = 0.0;
  bool operator==(const Scored&) const = default;
};

}  // namespace engine::api::onboarding_tunnel_curation
