// The deck store in virtual time: a counting engine whose harvests run when the test says, the lines
// the store logs, and the deck file in a private home.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "onboarding/onboarding_tunnel_deck_store.h"
#include "onboarding/onboarding_tunnel_deck_test_support.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"

namespace pandrel::onboarding {
namespace {

using namespace std::chrono_literals;
using engine::OnboardingTunnelDeckMessage;
using testing::HeldExecutor;
using testing::PrivateHome;
using warp::WarpTunnelMessage;

// The engine's harvest, counted: each call answers with the next result (then with the last again).
struct CountingEngine {
  // One recorded call. The defaulted equality lets a test compare all four arguments in one
  // expectation.
  struct Call {
    std::string chatDbPath;
    std::string addressbookDbPath;
    std::uint32_t targetDeckCount = 0;
    std::uint32_t maxMessagesPerConversation = 0;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  // Answers by call number, counted from when `calls` was last cleared. Left empty, each harvest
  // comes back empty.
  std::vector<std::vector<OnboardingTunnelDeckMessage>> results;
  bool fails = false;

  std::vector<OnboardingTunnelDeckMessage> harvest(const std::string& chat, const std::string& book,
                                                   std::uint32_t count, std::uint32_t perConversation) {
    // Recorded before the failure check, so a call that throws still counts, and `calls.size()` is
    // already the number of this call when the result is chosen below.
    calls.push_back({chat, book, count, perConversation});
    if (fails) throw std::runtime_error("bridge call failed");
    if (results.empty()) return {};
    // With two results, calls 1, 2 and 3 take indexes 0, 1 and 1. The check for empty results
    // above keeps the subtraction from wrapping round below zero.
    const auto index = std::min(calls.size(), results.size()) - 1;
    return results[index];
  }
};

// Three shapes of message: outgoing without a sender, incoming with name and key, incoming with a
// key only. The link in the first text also shows how slashes are written to the file.
const std::vector<OnboardingTunnelDeckMessage> kHarvest = {
    {"m1", "see https://x.y/z", true, std::nullopt, std::nullopt},
    {"m2", "hi", false, "Ann", "ann@x"},
    {"m3", "yo", false, std::nullopt, "+15550001"},
};

class OnboardingTunnelDeckStoreTest : public ::testing::Test {
 protected:
  // Each call builds a new store over the same home folder, which is how the tests stand in for a
  // relaunch. The lambdas read `located`, `effective` and `engine` when the store calls them, so a
  // test may change these after the store is made.
  std::shared_ptr<OnboardingTunnelDeckStore> makeStore() {
    OnboardingTunnelDeckStore::Dependencies dependencies;
    dependencies.locateMessagesDatabase = [this] { return located; };
    dependencies.effectiveChatDbPath = [this] { return effective; };
    dependencies.harvestOnboardingTunnelDeck = [this](const std::string& chat, const std::string& book,
                                                      std::uint32_t count, std::uint32_t perConversation) {
      return engine.harvest(chat, book, count, perConversation);
    };
    dependencies.harvestExecutor = &pool;
    dependencies.queue = main;
    return OnboardingTunnelDeckStore::create(std::move(dependencies));
  }

  // The engine answers after `took` of virtual time; the answer is applied on the main queue.
  void engineAnswers(runtime::Duration took = 1500ms) {
    // The order matters: time passes first so that the harvest's elapsed time includes it, then
    // the pool runs the engine call, and only then does the main queue have a result to apply.
    clock->advance(took);
    pool.runAll();
    main->runUntilIdle();
  }

  std::vector<std::string> lines() const { return log.lines("onboarding"); }

  // Declared first, so HOME and the data and temporary folders point into the private folder
  // before the other members are built, and until after they are destroyed. Further down, `main`
  // needs `clock`, and `scopedMain` needs `main`.
  PrivateHome home;
  syncrun::testing::LogLines log;
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<runtime::ManualQueue> main = std::make_shared<runtime::ManualQueue>(clock);
  runtime::ScopedMainQueue scopedMain{main};
  HeldExecutor pool;
  CountingEngine engine;
  std::optional<std::filesystem::path> located = std::filesystem::path("/located/chat.db");
  std::string effective = "/effective/chat.db";
};

// A deck file counts as a whole or not at all. A store that starts empty must ask the engine, and
// one that starts filled must not.
TEST_F(OnboardingTunnelDeckStoreTest, LoadsOnlyAValidDeckAndHarvestsOtherwise) {
  const std::string message = R"({"id":"a","text":"x","isOutgoing":true})";
  struct Case {
    const char* label;
    std::optional<std::string> file;  // none: no file
    std::size_t loaded;
  };
  // In the case without isOutgoing the first message is valid, yet nothing is loaded: one bad
  // message rejects the file. The last case repeats the same id and still loads two, so loading
  // does not merge duplicates.
  const Case cases[] = {
      {"no file", std::nullopt, 0},
      {"version 1", R"({"version":1,"messages":[)" + message + "]}", 0},
      {"no version", R"({"messages":[)" + message + "]}", 0},
      {"no messages", R"({"version":2,"messages":[]})", 0},
      {"a message without isOutgoing", R"({"version":2,"messages":[)" + message + R"(,{"id":"b","text":"y"}]})", 0},
      {"garbage", std::string(1000, '\xff'), 0},
      {"two messages", R"({"version":2,"messages":[)" + message + "," + message + "]}", 2},
  };
  for (const auto& c : cases) {
    // The home is shared by all cases, so the file of the previous case has to go, above all
    // before the case that wants none.
    std::filesystem::remove(home.deckFile());
    if (c.file) home.writeDeckFile(*c.file);
    log.clear();
    engine.calls.clear();
    const auto store = makeStore();
    EXPECT_EQ(store->deck().get().size(), c.loaded) << c.label;
    if (c.loaded != 0) {
      EXPECT_EQ(lines(), std::vector<std::string>{"debug tunnel_deck_loaded_from_disk count=2"}) << c.label;
    } else {
      EXPECT_TRUE(lines().empty()) << c.label;
    }
    // Separates the lines of loading from those of harvesting: a filled store must turn the
    // harvest down without logging.
    log.clear();
    store->harvestIfNeeded();
    pool.runAll();
    main->runUntilIdle();
    // The engine has no results here, so its harvest is empty and nothing is published. The number
    // of calls is what shows whether the store asked.
    EXPECT_EQ(engine.calls.size(), c.loaded == 0 ? 1u : 0u) << c.label;
    if (c.loaded != 0) {
      EXPECT_TRUE(lines().empty()) << c.label;
    }
  }
}

// Loading, writing and removing all meet a folder where the file belongs, and none of them may
// stop the harvest from being published.
TEST_F(OnboardingTunnelDeckStoreTest, AFolderInTheFilesPlaceGivesAnEmptyDeck) {
  std::filesystem::create_directories(home.deckFile());
  engine.results = {kHarvest};
  const auto store = makeStore();
  EXPECT_TRUE(store->deck().get().empty());
  store->harvestIfNeeded();
  engineAnswers();
  EXPECT_EQ(store->deck().get().size(), 3u);  // published though it cannot be kept
  store->clear();
  // The folder is empty, and std::filesystem::remove deletes empty folders too, so clearing must
  // check what it finds before removing it.
  EXPECT_TRUE(std::filesystem::is_directory(home.deckFile()));
}

TEST_F(OnboardingTunnelDeckStoreTest, HarvestsOnceAndKeepsTheDeckInAPrivateFile) {
  engine.results = {kHarvest};
  const auto store = makeStore();
  // Collects the deck's size at each publication. The sink is expected to receive the current deck
  // on subscribing, hence the 0 before the 3.
  std::vector<std::size_t> published;
  const auto subscription =
      store->deck().publisher().sink([&](const std::vector<WarpTunnelMessage>& deck) { published.push_back(deck.size()); });
  store->harvestIfNeeded();
  // Refused because the first harvest is still held in the pool; the call after the answer is
  // refused because the deck is filled by then.
  store->harvestIfNeeded();
  EXPECT_TRUE(store->isHarvesting());
  engineAnswers(1500ms);
  store->harvestIfNeeded();
  // Runs anything the last call might have posted. Without this, a harvest started by mistake
  // would wait in the pool and the count below would miss it.
  pool.runAll();

  ASSERT_EQ(engine.calls.size(), 1u);
  EXPECT_EQ(engine.calls[0], (CountingEngine::Call{"/located/chat.db",
                                                  (home.home() / "Library/Application Support/AddressBook").string(),
                                                  2500, 8}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"notice tunnel_deck_harvest_start",
                                               "notice tunnel_deck_harvest_completed count=3 elapsed_ms=1500"}));
  EXPECT_EQ(published, (std::vector<std::size_t>{0, 3}));
  EXPECT_FALSE(store->isHarvesting());
  // The tile message has one field more than the engine's; a harvest leaves it empty.
  const std::vector<WarpTunnelMessage> expected = {
      {"m1", "see https://x.y/z", true, std::nullopt, std::nullopt, std::nullopt},
      {"m2", "hi", false, "Ann", "ann@x", std::nullopt},
      {"m3", "yo", false, std::nullopt, "+15550001", std::nullopt},
  };
  EXPECT_EQ(store->deck().get(), expected);
  // Compares the exact text: the order of the keys, slashes written as \/, and absent sender
  // fields left out instead of written as null.
  EXPECT_EQ(testing::readAll(home.deckFile()),
            R"({"version":2,"messages":[{"id":"m1","text":"see https:\/\/x.y\/z","isOutgoing":true},)"
            R"({"id":"m2","text":"hi","isOutgoing":false,"senderDisplayName":"Ann","senderKey":"ann@x"},)"
            R"({"id":"m3","text":"yo","isOutgoing":false,"senderKey":"+15550001"}]})");
  // Only the owner may read the file or enter its folder, since the deck holds the user's own
  // messages.
  EXPECT_EQ(testing::modeOf(home.deckFile()), 0600u);
  EXPECT_EQ(testing::modeOf(home.deckFile().parent_path()), 0700u);
}

// The locator's path wins. An empty path counts as not found, and an empty answer from the engine
// then means there is no database, so no harvest starts.
TEST_F(OnboardingTunnelDeckStoreTest, FindsTheDatabaseThroughTheLocatorThenTheEngine) {
  struct Case {
    const char* label;
    std::optional<std::filesystem::path> located;
    std::string effective;
    std::optional<std::string> harvested;  // none: skipped
  };
  const Case cases[] = {
      {"located", std::filesystem::path("/a/chat.db"), "/b/chat.db", "/a/chat.db"},
      {"located empty", std::filesystem::path(), "/b/chat.db", "/b/chat.db"},
      {"engine only", std::nullopt, "/b/chat.db", "/b/chat.db"},
      {"none", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    located = c.located;
    effective = c.effective;
    engine.calls.clear();
    log.clear();
    const auto store = makeStore();
    store->harvestIfNeeded();
    pool.runAll();
    main->runUntilIdle();
    if (c.harvested) {
      ASSERT_EQ(engine.calls.size(), 1u) << c.label;
      EXPECT_EQ(engine.calls[0].chatDbPath, *c.harvested) << c.label;
      // Only the first line is compared, because the empty harvest adds a line of its own after
      // it.
      EXPECT_EQ(lines().front(), "notice tunnel_deck_harvest_start") << c.label;
    } else {
      EXPECT_TRUE(engine.calls.empty()) << c.label;
      EXPECT_EQ(lines(), std::vector<std::string>{"debug tunnel_deck_harvest_skipped reason=missing_chat_database"});
      EXPECT_FALSE(store->isHarvesting());
    }
  }
}

TEST_F(OnboardingTunnelDeckStoreTest, AHarvestCancelledByClearIsDiscardedAndNeverOverwritesALaterOne) {
  const std::vector<OnboardingTunnelDeckMessage> second = {{"n1", "later", true, std::nullopt, std::nullopt}};
  engine.results = {kHarvest, second};
  const auto store = makeStore();
  store->harvestIfNeeded();
  clock->advance(200ms);
  store->clear();
  EXPECT_FALSE(store->isHarvesting());
  EXPECT_EQ(lines(), (std::vector<std::string>{"notice tunnel_deck_harvest_start", "debug tunnel_deck_persisted_cleared",
                                               "debug tunnel_deck_cleared"}));
  engineAnswers(300ms);  // the first harvest ends
  // Counted from the start of the harvest, not from the clear: 200 ms before it and 300 ms after
  // it.
  EXPECT_EQ(lines().back(), "debug tunnel_deck_harvest_discarded_after_clear elapsed_ms=500");
  EXPECT_TRUE(store->deck().get().empty());
  EXPECT_FALSE(std::filesystem::exists(home.deckFile()));

  // A harvest started after the clear, with the first one still running, is the one that counts.
  log.clear();
  store->harvestIfNeeded();  // the engine is asked again: the deck is empty
  store->clearPersistedDeck();
  store->harvestIfNeeded();
  // Both held harvests run now, in the order they were posted. They are engine calls 2 and 3, and
  // both answer with `second`, so the log lines, not the deck, show that the first was dropped and
  // the other applied.
  engineAnswers(100ms);
  ASSERT_EQ(engine.calls.size(), 3u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"notice tunnel_deck_harvest_start", "debug tunnel_deck_persisted_cleared",
                                               "notice tunnel_deck_harvest_start",
                                               "debug tunnel_deck_harvest_discarded_after_clear elapsed_ms=100",
                                               "notice tunnel_deck_harvest_completed count=1 elapsed_ms=100"}));
  EXPECT_EQ(store->deck().get().size(), 1u);
  EXPECT_EQ(store->deck().get()[0].id, "n1");
  // A store with default dependencies reads the same private home, so this compares the file with
  // the deck in memory.
  EXPECT_EQ(OnboardingTunnelDeckStore::create()->deck().get(), store->deck().get());
}

TEST_F(OnboardingTunnelDeckStoreTest, AnEmptyOrFailedHarvestWritesNothingAndAllowsAnother) {
  const auto store = makeStore();
  store->harvestIfNeeded();
  engineAnswers(40ms);
  EXPECT_EQ(lines(), (std::vector<std::string>{"notice tunnel_deck_harvest_start",
                                               "debug tunnel_deck_harvest_empty elapsed_ms=40"}));
  EXPECT_FALSE(std::filesystem::exists(home.deckFile()));
  EXPECT_FALSE(store->isHarvesting());

  engine.fails = true;  // a broken bridge call counts as an empty harvest
  store->harvestIfNeeded();
  // The pool runs its work on the test's own stack, so an exception that escaped the harvest would
  // surface here and fail the test.
  engineAnswers(10ms);
  EXPECT_EQ(lines().back(), "debug tunnel_deck_harvest_empty elapsed_ms=10");

  engine.fails = false;
  // This is call 3 with a single result, so the index is min(3, 1) - 1 = 0.
  engine.results = {kHarvest};
  store->harvestIfNeeded();
  engineAnswers();
  EXPECT_EQ(engine.calls.size(), 3u);
  EXPECT_EQ(store->deck().get().size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(home.deckFile()));
}

TEST_F(OnboardingTunnelDeckStoreTest, ClearingThePersistedDeckKeepsTheTilesUntilARelaunch) {
  engine.results = {kHarvest};
  const auto store = makeStore();
  store->harvestIfNeeded();
  engineAnswers();
  ASSERT_TRUE(std::filesystem::exists(home.deckFile()));
  EXPECT_EQ(makeStore()->deck().get().size(), 3u);  // a relaunch now would show the same deck

  log.clear();
  store->clearPersistedDeck();
  EXPECT_FALSE(std::filesystem::exists(home.deckFile()));
  EXPECT_EQ(store->deck().get().size(), 3u);
  store->clearPersistedDeck();  // no file: logged all the same
  EXPECT_EQ(lines(), (std::vector<std::string>(2, "debug tunnel_deck_persisted_cleared")));
  store->harvestIfNeeded();
  EXPECT_EQ(engine.calls.size(), 1u);

  // A new store finds no file and starts empty, while the old one still holds its tiles until
  // clear().
  EXPECT_TRUE(makeStore()->deck().get().empty());
  store->clear();
  EXPECT_TRUE(store->deck().get().empty());
}

TEST_F(OnboardingTunnelDeckStoreTest, UsesTheTemporaryFolderWithoutApplicationSupport) {
  // A regular file in this place means that no Pandrel folder can be made below it, so the store
  // has to fall back to the temporary folder.
  std::ofstream(home.path("data")) << "a file where the data folder should be";
  engine.results = {kHarvest};
  const auto store = makeStore();
  store->harvestIfNeeded();
  engineAnswers();
  const auto file = home.path("tmp") / "Pandrel" / kTunnelDeckFileName;
  EXPECT_EQ(testing::modeOf(file), 0600u);
  // Loading must pick the same fallback folder as writing did, and so must the removal below.
  EXPECT_EQ(makeStore()->deck().get().size(), 3u);
  store->clear();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(OnboardingTunnelDeckStoreTest, AHarvestEndingAfterTheStoreIsGoneChangesNothing) {
  engine.results = {kHarvest};
  auto store = makeStore();
  store->harvestIfNeeded();
  // Drops the test's reference while the harvest is held. If the waiting work kept the store
  // alive, the file would be written and a completion line logged.
  store.reset();
  engineAnswers();
  EXPECT_EQ(engine.calls.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(home.deckFile()));
  EXPECT_EQ(lines(), std::vector<std::string>{"notice tunnel_deck_harvest_start"});
}

}  // namespace
}  // namespace pandrel::onboarding
