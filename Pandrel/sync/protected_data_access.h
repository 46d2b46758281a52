// The application's way to the user's protected data: where the Messages database is, and the
// engine's operations that read it.
#pragma once

#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/operations.h"
#include "engine/records.h"

namespace pandrel::syncrun {

// The Messages database under the user's home folder (runtime::AppFolders::home()): the first of
// "Library/Messages/chat.db" and "Library/Application Support/Chat/chat.db" that exists (whether it
// is readable does not count), else none. Any thread.
std::optional<std::filesystem::path> locateMessagesDatabase();

// The object through which the application reaches the engine's operations on protected data. It
// holds no state; any thread. Every operation runs the engine synchronously on the calling thread.
class ProtectedDataAccessService {
 public:
  // The process's instance, made on first use.
  static ProtectedDataAccessService& shared();

  // The engine's bundle build (engine/operations.h): reports and cancellation go through `reporter`.
  engine::PreparedSyncBootstrapBundle prepareSyncBootstrapBundle(
      const engine::BundleArguments& arguments,
      std::shared_ptr<engine::SyncBootstrapBuildProgressReporter> reporter) const;

  // The engine's harvest of the onboarding deck (engine/operations.h): blocks until the engine is
  // done; an empty list on any engine failure.
  std::vector<engine::OnboardingTunnelDeckMessage> harvestOnboardingTunnelDeck(
      const std::string& chatDbPath, const std::string& addressbookDbPath, std::uint32_t targetDeckCount,
      std::uint32_t maxMessagesPerConversation) const;
};

}  // namespace pandrel::syncrun
