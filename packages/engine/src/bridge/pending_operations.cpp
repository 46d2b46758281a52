/*
 * Answers five engine calls with fixed empty results; the parameters are unnamed and ignored, and
 * no database is opened.
 */
#include "bridge/pending_operations.h"

#include "logging.h"

namespace engine::bridge::pending {

std::string get_effective_chat_db_path() { return ""; }

double get_chat_db_size() { return 0.0; }

std::optional<std::uint64_t> get_total_conversations_for_path(std::string) { return std::nullopt; }

std::optional<std::uint64_t> get_anonymous_metric_message_count_for_path(std::string) { return std::nullopt; }

std::vector<api::OnboardingTunnelDeckMessage> harvest_onboarding_tunnel_deck(std::string, std::string, std::uint32_t,
                                                                             std::uint32_t) {
  // This call sets up logging although its result is constant, a side effect the other four lack.
  logging::init_engine_logging();
  return {};
}

}  // namespace engine::bridge::pending
