#include "account/local_account_data_cleaner.h"

#include "core/log.h"

namespace pandrel::account {

void LocalAccountDataCleaner::clean(const std::optional<std::string>& userId) const {
  PandrelLog::logger(PandrelLogCategory::auth).notice("logout_background_work_stopped action=clean_local_account_data");
  if (clearOnboardingDeck) {
    try {
      clearOnboardingDeck();
    } catch (...) {
      // Like every step: the sign-out goes on.
    }
  }
  if (!userId) return;
  for (const Step* step : {&clearEmbeddingState, &deletePendingEmbeddingBundles, &clearBootstrapSessions,
                           &clearBootstrapStaging, &clearEmbeddingTelemetry}) {
    if (!*step) continue;
    try {
      (*step)(*userId);
    } catch (...) {
      // A step's failure is its own: the sign-out goes on with the next one.
    }
  }
}

}  // namespace pandrel::account
