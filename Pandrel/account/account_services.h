#pragma once

// The application's side of the signed-in identity: what AuthManager (PandrelSync/account) cannot
// reach from its own layer: the standard local clean-up of a sign-out, over the upload session store
// and the settings store, and the sync stop, over the sync run controller.
//
// The standard clean-up for user id U:
//   1. removes "embedding.lastEmbeddedRowId." + U, "embedding.version." + U and
//      "embedding.syncKeyFingerprint." + U from the settings store;
//   2. removes <Application Support>/EmbeddingPreparedBundles/U;
//   3. removes every upload session of U, synchronously on the session store's queue;
//   4. removes U's engine staging folder;
//   5. removes "embedding.generation.telemetry." + U and "embedding.upload.telemetry." + U;
// and, at every sign-out (with or without a user id), clears the onboarding deck store: a running
// harvest is cancelled, the deck file removed and the deck in memory emptied.
// U names folders that are removed whole, so steps 2 to 4 act only when it is one plain path
// component (syncrun::isPlainPathComponent); step 2 otherwise logs
// "logout_embedding_bundles_skipped reason=invalid_user_id" at error level on the "auth" logger
// (the session store's own removals skip such a name silently). Nothing else is removed, and every
// step swallows its failures.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "account/auth_manager.h"
#include "account/local_account_data_cleaner.h"
#include "onboarding/onboarding_tunnel_deck_store.h"
#include "runtime/settings_store.h"
#include "sync/sync_bootstrap_session_store.h"
#include "sync/sync_run_controller.h"

namespace pandrel::app {

// The folder of prepared embedding bundles: "EmbeddingPreparedBundles" in Application Support.
std::filesystem::path embeddingPreparedBundlesDirectory();

// The standard clean-up over `sessionStore` and `settings` (both must outlive the cleaner); the
// bundle folder under `applicationSupport` when given, else runtime::AppFolders::applicationSupport();
// the deck of `deckStore` when given (it must outlive the cleaner), else of
// OnboardingTunnelDeckStore::shared(), taken at the sign-out. Like the sign-out, the deck's
// clean-up runs on the store's queue (the main queue).
account::LocalAccountDataCleaner standardLocalAccountDataCleaner(
    std::shared_ptr<syncrun::SyncBootstrapSessionStore> sessionStore, runtime::SettingsStore& settings,
    std::optional<std::filesystem::path> applicationSupport = std::nullopt,
    onboarding::OnboardingTunnelDeckStore* deckStore = nullptr);

// The sign-out's sync stop: the controller's stopAndWait(); nothing once the controller is gone.
std::function<void()> syncRunStop(std::weak_ptr<syncrun::SyncRunController> controller);

// AuthManager's dependencies as the application builds them: the standard clean-up over the
// controller's session store and SettingsStore::standard(), and the controller's sync stop; the rest
// at their defaults.
account::AuthManager::Dependencies standardAuthManagerDependencies(
    const std::shared_ptr<syncrun::SyncRunController>& controller);

}  // namespace pandrel::app
