/*
 * Fills an in-memory deck of tunnel messages from the deck file when a store is created, and from
 * an engine harvest when that gave nothing. The harvest runs on an executor, and its result comes
 * back through the dependencies' queue to finishHarvest, which publishes the deck and then writes
 * the file for the next launch. A valid harvestTask_ marks a harvest under way, and cancelling it
 * makes a late result count for nothing. The deck and the handle are used without a lock, so calls
 * to the store must not run beside work on that queue.
 */
#include "onboarding/onboarding_tunnel_deck_store.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <utility>

#include "engine/operations.h"
#include "onboarding/messages_database_path.h"
#include "onboarding/onboarding_tunnel_deck_file.h"
#include "runtime/app_folders.h"
#include "runtime/main_queue.h"
#include "runtime/task.h"
#include "runtime/thread_pool.h"
#include "sync/protected_data_access.h"

namespace pandrel::onboarding {

namespace {

using warp::WarpTunnelMessage;

// The engine's deck as tunnel messages, in the engine's order. The store decides no chat kind, so a
// tile shows sender information only when the engine named the sender.
std::vector<WarpTunnelMessage> tunnelMessages(std::vector<engine::OnboardingTunnelDeckMessage> harvested) {
  std::vector<WarpTunnelMessage> messages;
  messages.reserve(harvested.size());
  for (auto& m : harvested) {
    // Fields are filled by position; the closing nullopt is the chat.
    messages.push_back(WarpTunnelMessage{std::move(m.id), std::move(m.text), m.isOutgoing,
                                         std::move(m.senderDisplayName), std::move(m.senderKey), std::nullopt});
  }
  return messages;
}

}  // namespace

// Each dependency left unset gets its real counterpart, so a caller can replace just one. The
// store must be owned by a shared_ptr, since harvestIfNeeded relies on weak_from_this, and it is
// loaded before it is returned, so the caller sees a saved deck at once.
std::shared_ptr<OnboardingTunnelDeckStore> OnboardingTunnelDeckStore::create(Dependencies dependencies) {
  if (!dependencies.locateMessagesDatabase) dependencies.locateMessagesDatabase = syncrun::locateMessagesDatabase;
  if (!dependencies.effectiveChatDbPath) dependencies.effectiveChatDbPath = engine::getEffectiveChatDbPath;
  if (!dependencies.harvestOnboardingTunnelDeck) {
    dependencies.harvestOnboardingTunnelDeck = [](const std::string& chatDbPath, const std::string& addressbookDbPath,
                                                  std::uint32_t count, std::uint32_t perConversation) {
      return syncrun::ProtectedDataAccessService::shared().harvestOnboardingTunnelDeck(chatDbPath, addressbookDbPath,
                                                                                       count, perConversation);
    };
  }
  if (dependencies.harvestExecutor == nullptr) dependencies.harvestExecutor = &runtime::ThreadPool::shared();
  // Taken once, here: a main queue installed after creation is not picked up.
  if (!dependencies.queue) dependencies.queue = runtime::mainQueuePtr();
  std::shared_ptr<OnboardingTunnelDeckStore> store(new OnboardingTunnelDeckStore(std::move(dependencies)));
  store->load();
  return store;
}

std::shared_ptr<OnboardingTunnelDeckStore> OnboardingTunnelDeckStore::create() { return create(Dependencies{}); }

OnboardingTunnelDeckStore& OnboardingTunnelDeckStore::shared() {
  // The first call creates the store and so reads the file. Never destroying it keeps it out of
  // the destruction order of statics at exit.
  static auto* store = new std::shared_ptr<OnboardingTunnelDeckStore>(create());  // never released
  return **store;
}

OnboardingTunnelDeckStore::OnboardingTunnelDeckStore(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), logger_(PandrelLog::logger(PandrelLogCategory::onboarding)) {}

// A missing, unreadable or undecodable file leaves the deck empty, which is what lets
// harvestIfNeeded ask the engine.
void OnboardingTunnelDeckStore::load() {
  const std::optional<std::string> text = readTunnelDeckFile(tunnelDeckFileURL());
  if (!text) return;
  std::vector<WarpTunnelMessage> messages = decodeTunnelDeck(*text);
  if (messages.empty()) return;
  const auto count = static_cast<std::int64_t>(messages.size());
  deck_.set(std::move(messages));
  logger_.debug("tunnel_deck_loaded_from_disk count=%{public}ld", count);
}

std::string OnboardingTunnelDeckStore::resolveChatDatabasePath() const {
  return chooseMessagesDatabasePath(dependencies_.locateMessagesDatabase, dependencies_.effectiveChatDbPath);
}

void OnboardingTunnelDeckStore::harvestIfNeeded() {
  // A deck from disk or from an earlier harvest ends it here, as does a harvest still under way.
  if (!deck_.get().empty() || harvestTask_.valid()) return;
  const std::string chatDbPath = resolveChatDatabasePath();
  // Returns before a handle is stored, so a later call can try again once a database is found.
  if (chatDbPath.empty()) {
    logger_.debug("tunnel_deck_harvest_skipped reason=missing_chat_database");
    return;
  }
  const std::string addressBookPath = (runtime::AppFolders::home() / kAddressBookFolder).string();
  logger_.notice("tunnel_deck_harvest_start");

  const runtime::CancelHandle task = runtime::CancelHandle::make();
  // Stored before the work is handed over, so a second call finds it valid and starts nothing.
  harvestTask_ = task;
  const runtime::Instant started = dependencies_.queue->clock().now();
  // The work captures copies and a weak reference instead of the store: a long harvest does not
  // keep a released store alive, and its result is then dropped.
  runtime::detached(*dependencies_.harvestExecutor, [harvest = dependencies_.harvestOnboardingTunnelDeck,
                                                    queue = dependencies_.queue, weak = weak_from_this(), task,
                                                    started, chatDbPath, addressBookPath] {
    // Declared outside the try so that the step on the queue follows a caught exception too;
    // otherwise harvestTask_ would stay valid and block further harvests.
    std::vector<WarpTunnelMessage> result;
    try {
      result = tunnelMessages(harvest(chatDbPath, addressBookPath, targetDeckCount, maxMessagesPerConversation));
    } catch (const std::exception&) {
      // A broken bridge call counts as the engine's failure: an empty deck.
    }
    queue->async([weak, task, started, result = std::move(result)]() mutable {
      if (const auto store = weak.lock()) store->finishHarvest(task, started, std::move(result));
    });
  });
}

void OnboardingTunnelDeckStore::finishHarvest(const runtime::CancelHandle& task, runtime::Instant started,
                                              std::vector<WarpTunnelMessage> result) {
  const auto elapsedMs = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(dependencies_.queue->clock().now() - started).count());
  // Must come before harvestTask_ is reset. If harvest A is cleared and harvest B starts, A still
  // ends here, and resetting would forget B's handle.
  if (task.isCancelled()) {
    logger_.debug("tunnel_deck_harvest_discarded_after_clear elapsed_ms=%{public}ld", elapsedMs);
    return;
  }
  harvestTask_ = {};
  // Nothing is published or written, and with the handle released the next harvestIfNeeded asks
  // the engine again.
  if (result.empty()) {
    logger_.debug("tunnel_deck_harvest_empty elapsed_ms=%{public}ld", elapsedMs);
    return;
  }
  const auto count = static_cast<std::int64_t>(result.size());
  // Copied, not moved, because persist still needs the messages.
  deck_.set(result);
  persist(result);
  logger_.notice("tunnel_deck_harvest_completed count=%{public}ld elapsed_ms=%{public}ld", count, elapsedMs);
}

void OnboardingTunnelDeckStore::persist(const std::vector<WarpTunnelMessage>& messages) const {
  std::string bytes;
  try {
    bytes = encodeTunnelDeck(messages);
  } catch (const std::exception&) {
    return;  // nothing to write
  }
  const std::filesystem::path file = tunnelDeckFileURL();
  runtime::AppFolders::ensureFolder(file.parent_path());
  // The outcome is not reported: after a failed write the deck still serves this run from memory.
  writeTunnelDeckFile(file, bytes);
}

// Leaves the deck in memory alone, so while it has messages harvestIfNeeded still does nothing.
void OnboardingTunnelDeckStore::clearPersistedDeck() {
  if (harvestTask_.valid()) {
    // Does not interrupt the engine call; it marks the handle that finishHarvest checks, so the
    // late result cannot write the file again.
    harvestTask_.cancel();
    harvestTask_ = {};
  }
  ::unlink(tunnelDeckFileURL().c_str());  // never a folder in its place
  logger_.debug("tunnel_deck_persisted_cleared");
}

// With the deck empty and no valid handle, the next harvestIfNeeded can start afresh, even while a
// cancelled engine call is still running.
void OnboardingTunnelDeckStore::clear() {
  clearPersistedDeck();
  deck_.set({});
  logger_.debug("tunnel_deck_cleared");
}

}  // namespace pandrel::onboarding
