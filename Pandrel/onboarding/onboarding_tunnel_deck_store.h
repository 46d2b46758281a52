// The onboarding deck: the user's own recent messages, curated by the engine, that fly past as tiles
// in the sync tunnel. The store asks the engine for the deck once, publishes it, and keeps a copy in
// the deck file (onboarding_tunnel_deck_file.h) so that a relaunch during onboarding shows the same
// deck at once instead of harvesting again. The onboarding coordinator decides when a harvest is
// wanted and when the deck is discarded; the shell clears the store when the onboarding window closes.
//
// States: empty (no deck, no harvest); harvesting (harvestIfNeeded() started the engine); filled
// (`deck` not empty: harvestIfNeeded() does nothing). A new store starts filled when a valid deck
// file with at least one message exists.
//
// Threads. The store lives on its queue (the main queue): create it there and call every member
// there. Only the engine call and the mapping of its result run elsewhere, as a task on the harvest
// executor (the shared pool); the result comes back through the queue. Cancelling a harvest
// (clearPersistedDeck(), clear()) reaches only the waiting side: the engine call runs to its end and
// its result is then dropped, so it never overwrites whatever came after the cancellation. Work that
// comes back holds the store weakly.
//
// Failures are never shown and never stop onboarding: a missing or bad file, an engine failure (an
// empty harvest), a folder or file that cannot be written or removed are logged as listed below or
// ignored. Log lines go to the "onboarding" category.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/warp_tunnel_message.h"
#include "engine/records.h"
#include "runtime/cancel_handle.h"
#include "runtime/clock.h"
#include "runtime/observable.h"
#include "runtime/queue.h"

namespace pandrel::onboarding {

class OnboardingTunnelDeckStore : public std::enable_shared_from_this<OnboardingTunnelDeckStore> {
 public:
  // What is asked of the engine.
  static constexpr std::uint32_t targetDeckCount = 2500;
  static constexpr std::uint32_t maxMessagesPerConversation = 8;
  // The Contacts folder under the user's home folder; the engine looks for its databases inside.
  static constexpr std::string_view kAddressBookFolder = "Library/Application Support/AddressBook";

  using HarvestDeck = std::function<std::vector<engine::OnboardingTunnelDeckMessage>(
      const std::string& chatDbPath, const std::string& addressbookDbPath, std::uint32_t targetDeckCount,
      std::uint32_t maxMessagesPerConversation)>;

  // Where the store reaches outside; members left empty take their defaults.
  struct Dependencies {
    // The Messages database. Default: syncrun::locateMessagesDatabase().
    std::function<std::optional<std::filesystem::path>()> locateMessagesDatabase;
    // The engine's own idea of it, asked when the locator finds none. Default: engine::getEffectiveChatDbPath().
    std::function<std::string()> effectiveChatDbPath;
    // The engine's harvest; blocks; an empty list on failure. Called on the harvest executor.
    // Default: syncrun::ProtectedDataAccessService::shared().harvestOnboardingTunnelDeck.
    HarvestDeck harvestOnboardingTunnelDeck;
    // Where harvests run. Default: the shared thread pool. Must outlive the harvests it runs.
    runtime::Executor* harvestExecutor = nullptr;
    // The store's queue; its clock times the harvests. Default: the main queue.
    std::shared_ptr<runtime::Queue> queue;
  };

  // A store loaded from the deck file: when it holds a valid deck with messages, the store starts
  // with them and logs "tunnel_deck_loaded_from_disk count=N"; otherwise it starts empty, silently.
  static std::shared_ptr<OnboardingTunnelDeckStore> create(Dependencies dependencies);
  static std::shared_ptr<OnboardingTunnelDeckStore> create();  // every dependency its default
  // The process's store, created (and loaded) on first use, with the default dependencies.
  static OnboardingTunnelDeckStore& shared();

  OnboardingTunnelDeckStore(const OnboardingTunnelDeckStore&) = delete;
  OnboardingTunnelDeckStore& operator=(const OnboardingTunnelDeckStore&) = delete;

  // The current deck, in the engine's (or the file's) order; empty until loaded or harvested.
  const runtime::Observable<std::vector<warp::WarpTunnelMessage>>& deck() const { return deck_; }
  // Whether a harvest was started and has not come back (or been cancelled) yet.
  bool isHarvesting() const { return harvestTask_.valid(); }

  // Starts a harvest unless the deck is filled or a harvest runs (both silently). Without a
  // Messages database path logs "tunnel_deck_harvest_skipped reason=missing_chat_database";
  // otherwise logs "tunnel_deck_harvest_start" and returns at once. When the engine is done: a
  // cancelled harvest logs "tunnel_deck_harvest_discarded_after_clear elapsed_ms=N" and changes
  // nothing; an empty one logs "tunnel_deck_harvest_empty elapsed_ms=N" and leaves the store empty
  // (a later call harvests again); otherwise the deck is published, written to the file and
  // "tunnel_deck_harvest_completed count=N elapsed_ms=N" logged.
  void harvestIfNeeded();
  // Cancels a running harvest and deletes the deck file; the deck in memory stays. Logs
  // "tunnel_deck_persisted_cleared" (also when there was no file).
  void clearPersistedDeck();
  // clearPersistedDeck(), then empties the deck and logs "tunnel_deck_cleared".
  void clear();

 private:
  explicit OnboardingTunnelDeckStore(Dependencies dependencies);
  void load();
  std::string resolveChatDatabasePath() const;
  void finishHarvest(const runtime::CancelHandle& task, runtime::Instant started,
                     std::vector<warp::WarpTunnelMessage> result);
  void persist(const std::vector<warp::WarpTunnelMessage>& messages) const;

  Dependencies dependencies_;
  Logger logger_;
  runtime::Observable<std::vector<warp::WarpTunnelMessage>> deck_;
  runtime::CancelHandle harvestTask_;  // valid while a harvest runs
};

}  // namespace pandrel::onboarding
