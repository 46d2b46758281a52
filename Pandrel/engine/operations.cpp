/*
 * Each operation first makes sure the engine is initialized, then turns its arguments into engine
 * buffers, runs one engine export through bridgeCall and lifts what comes back into a C++ type.
 * Operations with a single buffer pass it straight on. Those with several collect them in
 * LoweredArguments, so that an exception halfway through lowering gives the earlier ones back. The
 * bundle build also puts its progress reporter into the process-wide handle map and passes the
 * engine a number in place of a pointer.
 */
#include "engine/operations.h"

#include <utility>

#include "engine/call_status.h"
#include "engine/contract.h"
#include "engine/engine_buffer.h"
#include "engine/record_codec.h"
#include "pandrel_engine.h"

namespace pandrel::engine {
namespace {


// Arguments already lowered into engine buffers. The engine takes them over with the call; when a
// later argument fails to lower, the ones made so far go back to the engine here instead.
class LoweredArguments {
 public:
  LoweredArguments() = default;
  // Not copyable: each copy would release the same engine buffers in its destructor.
  LoweredArguments(const LoweredArguments&) = delete;
  LoweredArguments& operator=(const LoweredArguments&) = delete;
  ~LoweredArguments() {
    // After handOver the buffers are the engine's to free, so releasing them here as well would
    // free them twice.
    if (!handedOver_) {
      for (const EngineBuffer& buffer : buffers_) releaseQuietly(buffer);
    }
  }

  // Hands back the same descriptor it records, so a call site can name the argument for the export
  // while the list keeps what the cleanup needs.
  EngineBuffer add(EngineBuffer buffer) {
    buffers_.push_back(buffer);
    return buffer;
  }
  // Called right before the export: from here on the engine owns the buffers.
  void handOver() { handedOver_ = true; }

 private:
  std::vector<EngineBuffer> buffers_;
  bool handedOver_ = false;
};

// Stands in when the caller has no reporter: reports go nowhere and the build is never cancelled.
class SilentReporter final : public SyncBootstrapBuildProgressReporter {
 public:
  void on_progress(const SyncBootstrapBuildProgress&) override {}
  bool should_cancel() override { return false; }
};

}  // namespace

void initEngineLogging() {
  ensureEngineInitialized();
  bridgeCall([](EngineCallStatus* s) { engine_export_init_engine_logging(s); });
}

void setDefaultPhoneRegion(const std::optional<std::string>& region) {
  ensureEngineInitialized();
  // One buffer needs no LoweredArguments, since no later argument can fail to lower. An absent
  // region is lowered into a buffer too and reaches the engine like a set one.
  EngineBuffer lowered = lower(region);
  bridgeCall([&](EngineCallStatus* s) { engine_export_set_default_phone_region(lowered, s); });
}

std::string getEffectiveChatDbPath() {
  ensureEngineInitialized();
  // A bare string result goes through liftText, the counterpart of lowerText for arguments;
  // optionals, records and lists go through lift.
  return liftText(bridgeCall([](EngineCallStatus* s) { return engine_export_get_effective_chat_db_path(s); }));
}

double getChatDbSize() {
  ensureEngineInitialized();
  // The size comes back by value, so there is no buffer to lift.
  return bridgeCall([](EngineCallStatus* s) { return engine_export_get_chat_db_size(s); });
}

namespace {

// Shared body of the three counts, whose exports take one path and return an optional count.
// Keeping the optional lets callers tell "no count" from a count of zero.
template <typename Export>
std::optional<std::uint64_t> countForPath(const std::string& chatDbPath, Export exportFunction) {
  ensureEngineInitialized();
  EngineBuffer path = lowerText(chatDbPath);
  return lift<std::optional<std::uint64_t>>(bridgeCall([&](EngineCallStatus* s) { return exportFunction(path, s); }));
}

}  // namespace

std::optional<std::uint64_t> getTotalConversationsForPath(const std::string& chatDbPath) {
  return countForPath(chatDbPath, engine_export_get_total_conversations_for_path);
}

std::optional<std::uint64_t> getUniqueContactCountForPath(const std::string& chatDbPath) {
  return countForPath(chatDbPath, engine_export_get_unique_contact_count_for_path);
}

std::optional<std::uint64_t> getAnonymousMetricMessageCountForPath(const std::string& chatDbPath) {
  return countForPath(chatDbPath, engine_export_get_anonymous_metric_message_count_for_path);
}

LightweightMessageStats getLightweightMessageStats(const std::string& chatDbPath, const std::string& addressbookDbPath,
                                                   std::optional<std::uint32_t> topWordsLimit) {
  ensureEngineInitialized();
  LoweredArguments args;
  EngineBuffer chat = args.add(lowerText(chatDbPath));
  EngineBuffer contacts = args.add(lowerText(addressbookDbPath));
  // The limit is optional, so it travels as a buffer that can also say "absent"; a required number
  // is passed to the export as a plain integer.
  EngineBuffer limit = args.add(lower(topWordsLimit));
  // Must stand after the last add and before bridgeCall. If the call or the lift throws, the
  // destructor then leaves alone the buffers the engine has already taken.
  args.handOver();
  return lift<LightweightMessageStats>(bridgeCall([&](EngineCallStatus* s) {
    return engine_export_get_lightweight_message_stats(chat, contacts, limit, s);
  }));
}

std::vector<OnboardingTunnelDeckMessage> harvestOnboardingTunnelDeck(const std::string& chatDbPath,
                                                                     const std::string& addressbookDbPath,
                                                                     std::uint32_t targetDeckCount,
                                                                     std::uint32_t maxMessagesPerConversation) {
  ensureEngineInitialized();
  LoweredArguments args;
  EngineBuffer chat = args.add(lowerText(chatDbPath));
  EngineBuffer contacts = args.add(lowerText(addressbookDbPath));
  args.handOver();
  // The two limits need no lowering and no cleanup; they go to the export by value.
  return lift<std::vector<OnboardingTunnelDeckMessage>>(bridgeCall([&](EngineCallStatus* s) {
    return engine_export_harvest_onboarding_tunnel_deck(chat, contacts, targetDeckCount, maxMessagesPerConversation,
                                                        s);
  }));
}

PreparedSyncBootstrapBundle prepareSyncBootstrapBundleWithProgress(
    const BundleArguments& arguments, std::shared_ptr<SyncBootstrapBuildProgressReporter> reporter) {
  ensureEngineInitialized();
  LoweredArguments args;
  EngineBuffer chat = args.add(lowerText(arguments.chatDbPath));
  EngineBuffer contacts = args.add(lowerText(arguments.addressbookDbPath));
  EngineBuffer user = args.add(lowerText(arguments.userId));
  EngineBuffer device = args.add(lowerText(arguments.deviceId));
  // The key has its own lowering because its bytes may only be copied into wiped storage. Its
  // length isn't checked here: a 31-byte key still reaches the engine and comes back as a failure
  // record.
  EngineBuffer key = args.add(lowerSecret(arguments.syncKey));
  EngineBuffer batch = args.add(lowerText(arguments.batchId));
  EngineBuffer output = args.add(lowerText(arguments.outputDirectoryPath));
  // Gives the engine a live handle even without a caller's reporter, so the callbacks need no null
  // case.
  if (!reporter) reporter = std::make_shared<SilentReporter>();
  // Lowered last: once in the map, only the engine's free takes the reporter out again.
  std::uint64_t handle = lowerProgressReporter(std::move(reporter));
  args.handOver();
  // Capturing by reference works because the export runs synchronously, while the buffers, the
  // handle and the arguments are still in scope.
  return lift<PreparedSyncBootstrapBundle>(bridgeCall([&](EngineCallStatus* s) {
    return engine_export_prepare_sync_bootstrap_bundle_with_progress(chat, contacts, user, device, key, batch,
                                                                     arguments.operationSeedMs, output, handle, s);
  }));
}

}  // namespace pandrel::engine
