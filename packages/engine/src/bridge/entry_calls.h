// The ten engine operations as the exports call them: arguments decoded, result not yet encoded. Each
// passes its arguments unchanged to the engine's own entry function and returns its result unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/types.h"
#include "crypto/secret_bytes.h"

namespace engine::bridge::entry {

void init_engine_logging();
void set_default_phone_region(std::optional<std::string> region);
std::string get_effective_chat_db_path();
double get_chat_db_size();
std::optional<std::uint64_t> get_total_conversations_for_path(std::string chat_db_path);
std::optional<std::uint64_t> get_unique_contact_count_for_path(std::string chat_db_path);
std::optional<std::uint64_t> get_anonymous_metric_message_count_for_path(std::string chat_db_path);
api::LightweightMessageStats get_lightweight_message_stats(std::string chat_db_path, std::string addressbook_db_path,
                                                           std::optional<std::uint32_t> top_words_limit);
std::vector<api::OnboardingTunnelDeckMessage> harvest_onboarding_tunnel_deck(std::string chat_db_path,
                                                                             std::string addressbook_db_path,
                                                                             std::uint32_t target_deck_count,
                                                                             std::uint32_t max_messages_per_conversation);
// The reporter is released (its handle freed) when the build returns, on every path.
api::PreparedSyncBootstrapBundle prepare_sync_bootstrap_bundle_with_progress(
    std::string chat_db_path, std::string addressbook_db_path, std::string user_id, std::string device_id,
    pandrel::crypto::SecretBytes sync_key, std::string batch_id, std::int64_t operation_seed_ms,
    std::string output_directory_path, std::unique_ptr<api::SyncBootstrapBuildProgressReporter> reporter);

}  // namespace engine::bridge::entry
