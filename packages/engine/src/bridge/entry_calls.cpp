// One line per operation: the call into the engine's own entry function, arguments passed unchanged.
#include "bridge/entry_calls.h"

#include <utility>

#include "api/metrics/location.h"
#include "api/metrics/stats.h"
#include "api/onboarding/harvest.h"
#include "api/upload/sync_bootstrap/build.h"
#include "contacts/normalize.h"
#include "logging.h"

namespace engine::bridge::entry {

void init_engine_logging() { logging::init_engine_logging(); }

// The region goes on as received, neither trimmed nor checked here. The export test sends " gb "
// and reads back "GB", so the clean-up happens behind this call.
void set_default_phone_region(std::optional<std::string> region) {
  contacts::normalize::set_default_phone_region(region);
}

std::string get_effective_chat_db_path() { return api::metrics::get_effective_chat_db_path(); }

double get_chat_db_size() { return api::metrics::get_chat_db_size(); }

// An empty optional is returned as it is, and the export encodes it as the single byte 0, which
// keeps "no count" distinct from a count of zero.
std::optional<std::uint64_t> get_total_conversations_for_path(std::string chat_db_path) {
  return api::metrics::get_total_conversations_for_path(chat_db_path);
}

std::optional<std::uint64_t> get_unique_contact_count_for_path(std::string chat_db_path) {
  return api::metrics::get_unique_contact_count_for_path(chat_db_path);
}

std::optional<std::uint64_t> get_anonymous_metric_message_count_for_path(std::string chat_db_path) {
  return api::metrics::get_anonymous_metric_message_count_for_path(chat_db_path);
}

// A missing `top_words_limit` is passed on as missing; no default is filled in at this level.
api::LightweightMessageStats get_lightweight_message_stats(std::string chat_db_path, std::string addressbook_db_path,
                                                           std::optional<std::uint32_t> top_words_limit) {
  return api::metrics::get_lightweight_message_stats(chat_db_path, addressbook_db_path, top_words_limit);
}

// The two strings are moved because this is their last use. Both limits go through without
// clamping.
std::vector<api::OnboardingTunnelDeckMessage> harvest_onboarding_tunnel_deck(std::string chat_db_path,
                                                                             std::string addressbook_db_path,
                                                                             std::uint32_t target_deck_count,
                                                                             std::uint32_t max_messages_per_conversation) {
  return api::onboarding::harvest_onboarding_tunnel_deck(std::move(chat_db_path), std::move(addressbook_db_path),
                                                         target_deck_count, max_messages_per_conversation);
}

// The build only borrows its key and reporter: it gets a span into `sync_key` and a raw pointer
// from `reporter.get()`. Both owners are parameters of this function and outlast the call, but the
// build must not keep either one after it returns. Taking them by value is what ties their
// lifetime to this call, so passing a view of a shorter-lived key here would leave the span
// dangling.
api::PreparedSyncBootstrapBundle prepare_sync_bootstrap_bundle_with_progress(
    std::string chat_db_path, std::string addressbook_db_path, std::string user_id, std::string device_id,
    pandrel::crypto::SecretBytes sync_key, std::string batch_id, std::int64_t operation_seed_ms,
    std::string output_directory_path, std::unique_ptr<api::SyncBootstrapBuildProgressReporter> reporter) {
  // `reporter` lives until this function returns, so its handle is freed after the build, on every path.
  return api::upload::sync_bootstrap::prepare_sync_bootstrap_bundle_with_progress(
      chat_db_path, addressbook_db_path, user_id, device_id, sync_key.span(), batch_id, operation_seed_ms,
      output_directory_path, reporter.get());
}

}  // namespace engine::bridge::entry
