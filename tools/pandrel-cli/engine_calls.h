// The ten engine operations as the tool calls them: each one goes through the application half of the
// bridge (Pandrel/engine) and nowhere else: the contract check, lowering of the arguments into engine
// buffers, the bridge call with its status, and lifting of the result.
//
// None of these report an engine failure as an exception: the engine answers with an absent value, an
// empty list or a failure record. A broken bridge call (an engine fault, an undecodable result) throws
// pandrel::engine::BridgeInternalError. Every call runs synchronously on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/progress_reporter.h"
#include "engine/records.h"

namespace pandrel::cli::engine_calls {

void initEngineLogging();
void setDefaultPhoneRegion(const std::optional<std::string>& region);
std::string getEffectiveChatDbPath();
double getChatDbSize();
std::optional<std::uint64_t> getTotalConversationsForPath(const std::string& chatDbPath);
std::optional<std::uint64_t> getUniqueContactCountForPath(const std::string& chatDbPath);
std::optional<std::uint64_t> getAnonymousMetricMessageCountForPath(const std::string& chatDbPath);
pandrel::engine::LightweightMessageStats getLightweightMessageStats(const std::string& chatDbPath,
                                                                    const std::string& addressbookDbPath,
                                                                    std::optional<std::uint32_t> topWordsLimit);
std::vector<pandrel::engine::OnboardingTunnelDeckMessage> harvestOnboardingTunnelDeck(
    const std::string& chatDbPath, const std::string& addressbookDbPath, std::uint32_t targetDeckCount,
    std::uint32_t maxMessagesPerConversation);

struct BundleArguments {
  std::string chatDbPath;
  std::string addressbookDbPath;
  std::string userId;
  std::string deviceId;
  std::vector<std::uint8_t> syncKey;
  std::string batchId;
  std::int64_t operationSeedMs = 0;
  std::string outputDirectoryPath;
};

// The reporter is called on this thread, nested inside the call; the engine releases it before the
// call returns.
pandrel::engine::PreparedSyncBootstrapBundle prepareSyncBootstrapBundleWithProgress(
    const BundleArguments& arguments, std::shared_ptr<pandrel::engine::SyncBootstrapBuildProgressReporter> reporter);

}  // namespace pandrel::cli::engine_calls
