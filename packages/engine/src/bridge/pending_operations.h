// Stand-ins for engine operations whose real entry functions have not landed yet. Each answers with the
// operation's "nothing found" result (an absent count, an empty text or list, a failure record), so the
// bridge around it is complete and testable. Delete an entry here once entry_calls.cpp calls the real one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/types.h"

namespace engine::bridge::pending {

std::string get_effective_chat_db_path();
double get_chat_db_size();
std::optional<std::uint64_t> get_total_conversations_for_path(std::string chat_db_path);
std::optional<std::uint64_t> get_anonymous_metric_message_count_for_path(std::string chat_db_path);
std::vector<api::OnboardingTunnelDeckMessage> harvest_onboarding_tunnel_deck(std::string chat_db_path,
                                                                             std::string addressbook_db_path,
                                                                             std::uint32_t target_deck_count,
                                                                             std::uint32_t max_messages_per_conversation);

}  // namespace engine::bridge::pending
