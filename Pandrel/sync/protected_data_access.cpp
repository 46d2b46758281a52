/*
 * Locates the Messages database on disk and gives the application one shared object for the
 * engine's protected-data operations. The two operations add nothing of their own: arguments go to
 * the engine as received and its result comes back unchanged.
 */
#include "sync/protected_data_access.h"

#include <system_error>
#include <utility>

#include "runtime/app_folders.h"

namespace pandrel::syncrun {

std::optional<std::filesystem::path> locateMessagesDatabase() {
  const std::filesystem::path home = runtime::AppFolders::home();
  for (const char* relative : {"Library/Messages/chat.db", "Library/Application Support/Chat/chat.db"}) {
    std::filesystem::path candidate = home / relative;
    std::error_code ec;
    // The error_code overload reports a failed check as false instead of throwing, so a path that
    // cannot be examined is passed over and the next candidate is tried.
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

ProtectedDataAccessService& ProtectedDataAccessService::shared() {
  static ProtectedDataAccessService instance;
  return instance;
}

engine::PreparedSyncBootstrapBundle ProtectedDataAccessService::prepareSyncBootstrapBundle(
    const engine::BundleArguments& arguments,
    std::shared_ptr<engine::SyncBootstrapBuildProgressReporter> reporter) const {
  return engine::prepareSyncBootstrapBundleWithProgress(arguments, std::move(reporter));
}

std::vector<engine::OnboardingTunnelDeckMessage> ProtectedDataAccessService::harvestOnboardingTunnelDeck(
    const std::string& chatDbPath, const std::string& addressbookDbPath, std::uint32_t targetDeckCount,
    std::uint32_t maxMessagesPerConversation) const {
  return engine::harvestOnboardingTunnelDeck(chatDbPath, addressbookDbPath, targetDeckCount, maxMessagesPerConversation);
}

}  // namespace pandrel::syncrun
