// The onboarding deck harvest: samples candidate messages across the whole Messages history, cleans
// and filters them, drops group birthday wishes meant for others, and has curation pick the deck of the
// user's own warm, funny or meaningful messages that the app animates during onboarding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/onboarding/probes.h"
#include "api/types.h"
#include "db/sqlite.h"

namespace engine::api::onboarding {

inline constexpr std::size_t kCandidateTextLimit = 320;  // characters (Unicode scalar values)
inline constexpr std::uint64_t kMinimumDeckSize = 18;

// The deck for the Messages database at `chat_db_path`, with sender names from the Contacts directory
// `addressbook_db_path`: at most `target_deck_count` messages (and at most about
// `max_messages_per_conversation` of one conversation). Never fails: every problem is logged and gives
// an empty deck. Runs on the caller's thread; the contact map is cached per thread between calls while
// the Contacts files keep their modification times.
std::vector<OnboardingTunnelDeckMessage> harvest_onboarding_tunnel_deck(std::string chat_db_path,
                                                                        std::string addressbook_db_path,
                                                                        std::uint32_t target_deck_count,
                                                                        std::uint32_t max_messages_per_conversation);

}  // namespace engine::api::onboarding
