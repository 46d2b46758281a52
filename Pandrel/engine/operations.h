// The ten engine operations as the application calls them, each through the bridge: the contract
// check, lowering of the arguments into engine buffers, the bridge call with its status, and lifting
// of the result.
//
// None of these report an engine failure as an exception: the engine answers with an absent value, an
// empty list or a failure record. A broken bridge call (an engine fault, an undecodable result) throws
// BridgeInternalError. Every call runs synchronously on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/secret_bytes.h"
#include "engine/progress_reporter.h"
#include "engine/records.h"

namespace pandrel::engine {

void initEngineLogging();
void setDefaultPhoneRegion(const std::optional<std::string>& region);
std::string getEffectiveChatDbPath();
double getChatDbSize();
std::optional<std::uint64_t> getTotalConversationsForPath(const std::string& chatDbPath);
std::optional<std::uint64_t> getUniqueContactCountForPath(const std::string& chatDbPath);
std::optional<std::uint64_t> getAnonymousMetricMessageCountForPath(const std::string& chatDbPath);
LightweightMessageStats getLightweightMessageStats(const std::string& chatDbPath,
                                                                    const std::string& addressbookDbPath,
                                                                    std::optional<std::uint32_t> topWordsLimit);
std::vector<OnboardingTunnelDeckMessage> harvestOnboardingTunnelDeck(
    const std::string& chatDbPath, const std::string& addressbookDbPath, std::uint32_t targetDeckCount,
    std::uint32_t maxMessagesPerConversation);

struct BundleArguments {
  std::string chatDbPath;
  std::string addressbookDbPath;
  std::string userId;
  std::string deviceId;
  crypto::SecretBytes syncKey;  // 32 bytes; only ever copied into wiped storage on its way to the engine
  std::string batchId;
  std::int64_t operationSeedMs = 0;
  std::string outputDirectoryPath;
};

// The reporter is called on this thread, nested inside the call; the engine releases it before the
// call returns. A null reporter means no reports and no cancellation.
PreparedSyncBootstrapBundle prepareSyncBootstrapBundleWithProgress(
    const BundleArguments& arguments, std::shared_ptr<SyncBootstrapBuildProgressReporter> reporter);

}  // namespace pandrel::engine
