/*
 * Wires a sign-out to the places that hold a user's local data. The builder fills one callback per
 * kind of data, and nothing is removed until the cleaner runs them. Those callbacks share
 * ownership of the session store but only refer to the settings store and to a deck store passed
 * in. The sync stop holds its controller weakly, and standardAuthManagerDependencies builds the
 * clean-up and the stop from the same controller.
 */
#include "account/account_services.h"

#include <string>
#include <string_view>
#include <system_error>

#include "core/log.h"
#include "runtime/app_folders.h"

namespace pandrel::app {
namespace {

// Removes `prefix` + user id for each prefix, in order, in one write.
account::LocalAccountDataCleaner::Step removeKeys(runtime::SettingsStore& settings,
                                                 std::initializer_list<std::string_view> prefixes) {
  // The closure outlives the initializer list and its backing array, so it needs strings of its
  // own.
  std::vector<std::string> owned(prefixes.begin(), prefixes.end());
  return [&settings, owned](const std::string& userId) {
    // Keys are whole names, not patterns: for "u1" the map holds "embedding.version.u1", which
    // leaves "embedding.version.u10" alone.
    std::map<std::string, std::optional<runtime::SettingsValue>> changes;
    for (const std::string& prefix : owned) changes.emplace(prefix + userId, std::nullopt);
    settings.update(changes);
  };
}

}  // namespace

std::filesystem::path embeddingPreparedBundlesDirectory() {
  return runtime::AppFolders::applicationSupport() / "EmbeddingPreparedBundles";
}

account::LocalAccountDataCleaner standardLocalAccountDataCleaner(
    std::shared_ptr<syncrun::SyncBootstrapSessionStore> sessionStore, runtime::SettingsStore& settings,
    std::optional<std::filesystem::path> applicationSupport, onboarding::OnboardingTunnelDeckStore* deckStore) {
  account::LocalAccountDataCleaner cleaner;
  cleaner.clearEmbeddingState =
      removeKeys(settings, {"embedding.lastEmbeddedRowId.", "embedding.version.", "embedding.syncKeyFingerprint."});
  cleaner.deletePendingEmbeddingBundles = [applicationSupport](const std::string& userId) {
    // The stored user id names the folder to remove: anything but one plain component could reach
    // outside the bundles folder.
    if (!syncrun::isPlainPathComponent(userId)) {
      PandrelLog::logger(PandrelLogCategory::auth).error("logout_embedding_bundles_skipped reason=invalid_user_id");
      return;
    }
    const std::filesystem::path root =
        applicationSupport ? *applicationSupport / "EmbeddingPreparedBundles" : embeddingPreparedBundlesDirectory();
    // With the error_code overload a filesystem failure doesn't throw into the sign-out. A folder
    // that doesn't exist is no error.
    std::error_code ignored;
    std::filesystem::remove_all(root / userId, ignored);
  };
  cleaner.clearBootstrapSessions = [store = std::move(sessionStore)](const std::string& userId) {
    store->queue().sync([&] { store->removeSessions(userId); });
  };
  cleaner.clearBootstrapStaging = [](const std::string& userId) { syncrun::removeBootstrapStagingDirectory(userId); };
  cleaner.clearEmbeddingTelemetry =
      removeKeys(settings, {"embedding.generation.telemetry.", "embedding.upload.telemetry."});
  cleaner.clearOnboardingDeck = [deckStore] {
    (deckStore != nullptr ? *deckStore : onboarding::OnboardingTunnelDeckStore::shared()).clear();
  };
  return cleaner;
}

std::function<void()> syncRunStop(std::weak_ptr<syncrun::SyncRunController> controller) {
  return [controller = std::move(controller)] {
    // The strong reference lasts until stopAndWait() returns, so the controller can't be destroyed
    // in the middle of its stop.
    if (const auto strong = controller.lock()) strong->stopAndWait();
  };
}

account::AuthManager::Dependencies standardAuthManagerDependencies(
    const std::shared_ptr<syncrun::SyncRunController>& controller) {
  account::AuthManager::Dependencies d;
  // shared_from_this() makes the cleaner an owner of the store, which therefore stays valid even
  // if the controller goes first.
  d.localAccountDataCleaner =
      standardLocalAccountDataCleaner(controller->sessionStore().shared_from_this(), runtime::SettingsStore::standard());
  d.stopSyncRun = syncRunStop(controller);
  return d;
}

}  // namespace pandrel::app
