#include "bridge/pending_operations.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "error.h"
#include "logging.h"

namespace engine::bridge::pending {

std::string get_effective_chat_db_path() { return ""; }

double get_chat_db_size() { return 0.0; }

std::optional<std::uint64_t> get_total_conversations_for_path(std::string) { return std::nullopt; }

std::optional<std::uint64_t> get_unique_contact_count_for_path(std::string) { return std::nullopt; }

std::optional<std::uint64_t> get_anonymous_metric_message_count_for_path(std::string) { return std::nullopt; }

api::LightweightMessageStats get_lightweight_message_stats(std::string, std::string, std::optional<std::uint32_t>) {
  api::LightweightMessageStats stats;
  stats.success = false;
  stats.errorMessage = "the light message statistics are not available yet";
  return stats;
}

std::vector<api::OnboardingTunnelDeckMessage> harvest_onboarding_tunnel_deck(std::string, std::string, std::uint32_t,
                                                                             std::uint32_t) {
  logging::init_engine_logging();
  return {};
}

api::PreparedSyncBootstrapBundle prepare_sync_bootstrap_bundle_with_progress(
    std::string chat_db_path, std::string, std::string, std::string, std::vector<std::uint8_t> sync_key,
    std::string batch_id, std::int64_t, std::string output_directory_path,
    std::unique_ptr<api::SyncBootstrapBuildProgressReporter> reporter) {
  logging::init_engine_logging();
  auto failed = [&](const EngineError& error) {
    api::PreparedSyncBootstrapBundle bundle;
    bundle.batchId = batch_id;
    bundle.stagingDirectoryPath = output_directory_path;
    bundle.uploadSummary.success = false;
    bundle.uploadSummary.errorMessage = error.display();
    return bundle;
  };
  if (reporter && reporter->should_cancel()) {
    std::error_code ignored;
    std::filesystem::remove_all(output_directory_path, ignored);
    return failed(EngineError::cancelled());
  }
  if (sync_key.size() != 32) return failed(EngineError::crypto("sync key must be 32 bytes"));
  std::error_code status_error;
  auto chat_db_status = std::filesystem::status(chat_db_path, status_error);
  if (chat_db_path.empty() || status_error || chat_db_status.type() == std::filesystem::file_type::not_found) return failed(EngineError::upload("chat db path missing"));
  if (reporter) reporter->on_progress(api::SyncBootstrapBuildProgress{"collecting", 0, 0, 0, 0});
  return failed(EngineError::upload("the bundle builder is not available yet"));
}

}  // namespace engine::bridge::pending
