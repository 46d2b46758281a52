/*
 * Compares the engine library with the constants this application was built with, and lets bridge
 * calls go ahead only when they agree. The first call to ensureEngineInitialized runs the
 * comparison and stores its outcome in a function-local static; later calls just switch on that
 * outcome. The progress callback table is registered as the last step of a passing run, so it is
 * in place before ensureEngineInitialized first returns.
 */
#include "engine/contract.h"

#include <cstdint>

#include "engine/fatal.h"
#include "engine/progress_reporter.h"
#include "pandrel_engine.h"

namespace pandrel::engine {
namespace {

enum class ContractOutcome { passed, contractVersionMismatch, apiChecksumMismatch };

// Holds the export itself and not its result, so no checksum export is called until the version
// has matched.
struct ChecksumCheck {
  std::uint16_t (*engineValue)();
  std::uint16_t builtIn;
};

// In the order the check compares them.
const ChecksumCheck kChecksums[] = {
    {engine_export_checksum_get_anonymous_metric_message_count_for_path,
     PANDREL_ENGINE_CHECKSUM_GET_ANONYMOUS_METRIC_MESSAGE_COUNT_FOR_PATH},
    {engine_export_checksum_get_chat_db_size, PANDREL_ENGINE_CHECKSUM_GET_CHAT_DB_SIZE},
    {engine_export_checksum_get_effective_chat_db_path, PANDREL_ENGINE_CHECKSUM_GET_EFFECTIVE_CHAT_DB_PATH},
    {engine_export_checksum_get_lightweight_message_stats, PANDREL_ENGINE_CHECKSUM_GET_LIGHTWEIGHT_MESSAGE_STATS},
    {engine_export_checksum_get_total_conversations_for_path,
     PANDREL_ENGINE_CHECKSUM_GET_TOTAL_CONVERSATIONS_FOR_PATH},
    {engine_export_checksum_get_unique_contact_count_for_path,
     PANDREL_ENGINE_CHECKSUM_GET_UNIQUE_CONTACT_COUNT_FOR_PATH},
    {engine_export_checksum_harvest_onboarding_tunnel_deck, PANDREL_ENGINE_CHECKSUM_HARVEST_ONBOARDING_TUNNEL_DECK},
    {engine_export_checksum_init_engine_logging, PANDREL_ENGINE_CHECKSUM_INIT_ENGINE_LOGGING},
    {engine_export_checksum_prepare_sync_bootstrap_bundle_with_progress,
     PANDREL_ENGINE_CHECKSUM_PREPARE_SYNC_BOOTSTRAP_BUNDLE_WITH_PROGRESS},
    {engine_export_checksum_set_default_phone_region, PANDREL_ENGINE_CHECKSUM_SET_DEFAULT_PHONE_REGION},
    {engine_export_checksum_method_syncbootstrapbuildprogressreporter_on_progress,
     PANDREL_ENGINE_CHECKSUM_METHOD_SYNCBOOTSTRAPBUILDPROGRESSREPORTER_ON_PROGRESS},
    {engine_export_checksum_method_syncbootstrapbuildprogressreporter_should_cancel,
     PANDREL_ENGINE_CHECKSUM_METHOD_SYNCBOOTSTRAPBUILDPROGRESSREPORTER_SHOULD_CANCEL},
};

// Runs inside the initialisation of the static in ensureEngineInitialized. Nothing called from
// here may call that function again, since re-entering the initialisation is undefined behaviour;
// this is why the exports are called directly and not through helpers such as engineBufferFrom.
ContractOutcome runContractCheck() {
  if (engine_export_contract_version() != PANDREL_ENGINE_CONTRACT_VERSION) {
    return ContractOutcome::contractVersionMismatch;
  }
  for (const ChecksumCheck& check : kChecksums) {
    // The first difference ends the check, so the callback table is not registered with an engine
    // that disagrees on even one checksum.
    if (check.engineValue() != check.builtIn) return ContractOutcome::apiChecksumMismatch;
  }
  // The engine receives the address of the table, so the table has to stay valid for as long as
  // the engine may call back.
  engine_export_init_callback_vtable_syncbootstrapbuildprogressreporter(&progressReporterCallbackTable());
  return ContractOutcome::passed;
}

}  // namespace

void ensureEngineInitialized() {
  // Thread-safe one-time initialisation: concurrent first callers wait for the single run.
  static const ContractOutcome outcome = runContractCheck();
  // fatalError does not return, so a mismatch case cannot fall through to the next one.
  switch (outcome) {
    case ContractOutcome::passed:
      return;
    case ContractOutcome::contractVersionMismatch:
      fatalError(
          "The engine library's contract version does not match this application's bindings. The two were "
          "built from different interface descriptions; clean and rebuild the project.");
    case ContractOutcome::apiChecksumMismatch:
      fatalError(
          "An engine interface checksum does not match this application's bindings. The two were built from "
          "different interface descriptions; clean and rebuild the project.");
  }
}

}  // namespace pandrel::engine
