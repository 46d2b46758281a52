// The light message statistics for the onboarding screens, and the count of distinct people the user
// talks with. Neither fails toward the caller: problems are reported inside the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/types.h"

namespace engine::api::metrics {

// Scans the Messages database at `chat_db_path` and resolves the top contact through the Contacts
// stores under `addressbook_db_path` ("" for none). An absent limit and 0 both mean 5 words.
LightweightMessageStats get_lightweight_message_stats(const std::string& chat_db_path,
                                                      const std::string& addressbook_db_path,
                                                      std::optional<std::uint32_t> top_words_limit);

// Distinct contacts the user talks with; absent on any failure (ERROR "unique_contact_count_failed"
// once the file exists).
std::optional<std::uint64_t> get_unique_contact_count_for_path(const std::string& chat_db_path);

}  // namespace engine::api::metrics
