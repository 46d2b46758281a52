// The statistics prefetch in virtual time: the real engine behind a recording wrapper, its work held
// on the statistics executor until the test runs it; the diagnostics report of what the coordinator
// and a real sync run controller hold; and the summary's copy of the engine's record.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/operations.h"
#include "onboarding/onboarding_coordinator.h"
#include "onboarding/onboarding_coordinator_test_support.h"
#include "runtime/serial_queue.h"
#include "sync/sync_bootstrap_session_store.h"
#include "sync/sync_run_controller.h"

namespace pandrel::onboarding {
namespace {

using testing::CoordinatorWorld;

// The arguments of one engine call. The defaulted equality lets a test compare the whole list of
// calls at once, which checks their number, order and arguments together.
struct EngineCall {
  std::string chatDbPath;
  std::string addressbookDbPath;
  std::optional<std::uint32_t> topWordsLimit;
  friend bool operator==(const EngineCall&, const EngineCall&) = default;
};

// A world whose coordinator reaches the real engine through a wrapper that records each call.
struct PrefetchWorld : CoordinatorWorld {
  std::vector<EngineCall> calls;
  // Members are initialised in declaration order, so `calls` must stay above this one: the wrapper
  // built here captures `this` and appends to that vector. The base world is complete by then,
  // which `makeCoordinator` needs for its store, monitor and queues.
  std::shared_ptr<OnboardingCoordinator> coordinator = makeCoordinator([this](OnboardingCoordinator::Dependencies& d) {
    d.lightweightMessageStats = [this](const std::string& chat, const std::string& book,
                                       std::optional<std::uint32_t> limit) {
      // Recorded before the engine runs, so a call counts whatever the engine then answers.
      calls.push_back({chat, book, limit});
      return engine::getLightweightMessageStats(chat, book, limit);
    };
  });

  // Access granted with a Messages database the engine cannot read.
  std::filesystem::path layUnreadableDatabase() {
    const std::filesystem::path chat = home.home() / "Library/Messages/chat.db";
    std::filesystem::create_directories(chat.parent_path());
    // The parent folder has to exist first, because a file stream doesn't create directories. The
    // temporary stream closes at the end of this statement, so the text is on disk before access
    // is published. The file is there to be found, but its content is no SQLite database, which
    // makes the engine answer with a failure instead of statistics.
    std::ofstream(chat) << "not a database";
    publish(true);
    return chat;
  }
  void finishComputations() {
    // The order matters: the held work runs first, then the main queue delivers what that work
    // posted to it. It is a single pass, so work that the main queue hands back to the executor
    // stays held until the next call.
    pool.runAll();
    main->runUntilIdle();
  }
};

// Both ways in are tried with access published as missing, the direct call and `start`. The
// executor's size is checked because it would show a task that was queued but had not reached the
// engine yet.
TEST(OnboardingMessageStatsPrefetch, NothingStartsWithoutAccess) {
  PrefetchWorld world;
  world.publish(false);
  world.coordinator->prefetchMessageStats();
  world.coordinator->start();
  EXPECT_FALSE(world.coordinator->isPrefetchingMessageStats().get());
  EXPECT_EQ(world.pool.size(), 0u);
}

TEST(OnboardingMessageStatsPrefetch, OneComputationPerSetupWithTheEnginesAnswerUnchanged) {
  PrefetchWorld world;
  const std::filesystem::path chat = world.layUnreadableDatabase();
  world.coordinator->prefetchMessageStats();
  // The first task is still held here, so this call meets a computation in progress, not a
  // finished one.
  world.coordinator->prefetchMessageStats();
  EXPECT_TRUE(world.coordinator->isPrefetchingMessageStats().get());
  EXPECT_EQ(world.pool.size(), 1u);  // one task for both calls
  world.finishComputations();

  const std::string book = (world.home.home() / "Library/Application Support/AddressBook").string();
  // Comparing the whole list proves there was exactly one call, with the database in the private
  // home, the address book folder beside it and a limit of five words.
  EXPECT_EQ(world.calls, (std::vector<EngineCall>{{chat.string(), book, 5u}}));
  const auto summary = world.coordinator->messageStatsSummary().get();
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->success);
  // Asks the engine directly with the same arguments, past the wrapper, so `calls` doesn't grow.
  // The expected error is then the engine's own text and not a copy kept in the test.
  const engine::LightweightMessageStats direct = engine::getLightweightMessageStats(chat.string(), book, 5u);
  // Without this check, two absent messages would compare equal below and the test would prove
  // nothing.
  ASSERT_TRUE(direct.errorMessage);
  EXPECT_EQ(summary->errorMessage, direct.errorMessage);
  EXPECT_FALSE(world.coordinator->isPrefetchingMessageStats().get());

  world.coordinator->prefetchMessageStats();  // a failed summary is a summary: not again
  EXPECT_EQ(world.pool.size(), 0u);
  EXPECT_EQ(world.calls.size(), 1u);
}

TEST(OnboardingMessageStatsPrefetch, NoDatabaseAnywherePublishesTheNotFoundSummary) {
  PrefetchWorld world;
  world.publish(true);  // the Messages folder, no database in it
  // Checks the premise: if the engine did find a database, the steps below would exercise another
  // path, so the test stops here.
  ASSERT_EQ(engine::getEffectiveChatDbPath(), "");
  world.coordinator->prefetchMessageStats();
  world.finishComputations();
  EXPECT_EQ(world.coordinator->messageStatsSummary().get(), OnboardingMessageStatsSummary::databaseNotFound());
  EXPECT_EQ(world.coordinator->messageStatsSummary().get()->errorMessage,
            "We couldn't locate the Messages database on this Mac.");
  EXPECT_FALSE(world.coordinator->isPrefetchingMessageStats().get());
  // The not-found summary is published without asking the engine at all.
  EXPECT_TRUE(world.calls.empty());
}

TEST(OnboardingMessageStatsPrefetch, AResetDuringTheComputationDropsItsResult) {
  PrefetchWorld world;
  world.layUnreadableDatabase();
  world.coordinator->prefetchMessageStats();
  world.coordinator->resetForNewSetup();
  // The flag falls with the reset itself, while the old task is still held on the executor.
  EXPECT_FALSE(world.coordinator->isPrefetchingMessageStats().get());
  world.finishComputations();
  EXPECT_EQ(world.calls.size(), 1u);  // the engine ran to its end
  // The late result has passed through the main queue by now, so an absent summary means it was
  // dropped and isn't merely on its way.
  EXPECT_EQ(world.coordinator->messageStatsSummary().get(), std::nullopt);
  EXPECT_EQ(world.coordinator->currentStep().get(), OnboardingStep::welcome);

  world.coordinator->prefetchMessageStats();  // the next setup computes again
  world.finishComputations();
  EXPECT_TRUE(world.coordinator->messageStatsSummary().get());
}

TEST(OnboardingDiagnosticsReport, HoldsThePublishedStatisticsTheSyncHistoryAndTheRecentLines) {
  PrefetchWorld world;
  syncrun::SyncRunController::Dependencies d;
  d.queue = std::make_shared<runtime::SerialQueue>("sync-run", world.clock);
  d.fullDiskAccessMonitor = world.monitor;
  d.sessionStore = syncrun::SyncBootstrapSessionStore::create(world.home.path("uploads"));
  d.captureJourneySession = [] { return std::optional<journeys::JourneySessionContext>(); };
  const auto controller = syncrun::SyncRunController::create(std::move(d));
  controller->queue().sync([] {});  // its first work ends before the test goes on
  // Puts a failed run straight into the history, so no sync has to run. The trigger, status and
  // trace id given here return as one line of the report, checked below.
  controller->progress().appendHistoryEntry(syncrun::SyncHistoryEntry::Status::failure,
                                            syncrun::SyncRunTrigger::onboarding, engine::UploadSummary{}, std::nullopt,
                                            "TRACE-7");
  // A second coordinator, needed because the world's own has no sync run controller. It doesn't
  // use the recording wrapper, so `calls` stays empty in this test.
  const auto coordinator = world.makeCoordinator([&controller](OnboardingCoordinator::Dependencies& dependencies) {
    dependencies.syncRunController = controller;
  });
  world.layUnreadableDatabase();
  coordinator->prefetchMessageStats();
  world.finishComputations();
  // Taken from the published summary, so the line expected in the report follows whatever text the
  // engine gave.
  const std::optional<std::string> engineError = coordinator->messageStatsSummary().get()->errorMessage;
  ASSERT_TRUE(engineError);

  std::optional<std::string> report;
  coordinator->makeDiagnosticsReport([&report](std::string text) { report = std::move(text); });
  world.pool.runAll();  // waits for the log lines read on the shared pool
  EXPECT_FALSE(report);  // the report comes back through the main queue
  world.main->runUntilIdle();
  ASSERT_TRUE(report);
  // The line break in the pattern makes the value end its line, and the whole report is printed
  // when a search fails.
  EXPECT_NE(report->find("  success: false\n"), std::string::npos) << *report;
  EXPECT_NE(report->find("  error: " + *engineError + "\n"), std::string::npos) << *report;
  EXPECT_NE(report->find(" onboarding failure trace_id=TRACE-7\n"), std::string::npos) << *report;
  EXPECT_NE(report->find("[permissions] debug onboarding_checkpoints_refreshed"), std::string::npos) << *report;
  // Waits for work still queued on the controller's serial queue before the locals and the world
  // are torn down.
  controller->queue().sync([] {});
}

// The plain counts and timings all differ, so two fields swapped in the copy would show up in the
// comparison.
TEST(OnboardingMessageStatsSummary, CopiesEveryFieldKeepingBothListsInOrder) {
  engine::LightweightMessageStats stats;
  stats.success = true;
  stats.totalSentMessages = 812;
  stats.topContactHandle = "+15550001";
  stats.topContactDisplayName = "Ann";
  stats.topContactMessageCount = 301;
  // The zero byte shows that the picture is copied by length and not cut at a terminator.
  stats.topContactAvatarData = {0xFF, 0xD8, 0x00};
  stats.scannedMessages = 2048;
  stats.uniqueWords = 977;
  // Two words tie at 40 and stand against the alphabet, and the years below run backwards, so
  // sorting by word or by year would change the lists.
  stats.topWords = {{"zebra", 40}, {"apple", 40}, {"mango", 7}};
  stats.firstMessageAtMs = 1262304000000;
  stats.uniqueContactCount = 31;
  stats.messagesPerYear = {{2025, 1500}, {2019, 548}};
  stats.sentCountMs = 3;
  stats.topContactMs = 5;
  stats.wordsMs = 8;
  stats.totalMs = 17;

  const OnboardingMessageStatsSummary summary = OnboardingMessageStatsSummary::from(stats);
  EXPECT_EQ(summary.topWords, (std::vector<OnboardingTopWord>{{"zebra", 40}, {"apple", 40}, {"mango", 7}}));
  EXPECT_EQ(summary.messagesPerYear, (std::vector<OnboardingYearMessageCount>{{2025, 1500}, {2019, 548}}));
  OnboardingMessageStatsSummary expected;
  expected.success = true;
  expected.totalSentMessages = 812;
  expected.topContactHandle = "+15550001";
  expected.topContactDisplayName = "Ann";
  expected.topContactMessageCount = 301;
  expected.topContactAvatarData = {0xFF, 0xD8, 0x00};
  expected.scannedMessages = 2048;
  expected.uniqueWords = 977;
  // Both lists were compared with literal values above, so taking them from the summary hides
  // nothing. The full comparison then covers the other fields, including an error that must be
  // absent.
  expected.topWords = summary.topWords;
  expected.firstMessageAtMs = 1262304000000;
  expected.uniqueContactCount = 31;
  expected.messagesPerYear = summary.messagesPerYear;
  expected.sentCountMs = 3;
  expected.topContactMs = 5;
  expected.wordsMs = 8;
  expected.totalMs = 17;
  EXPECT_EQ(summary, expected);

  stats.success = false;
  stats.errorMessage = "unable to open database file";
  EXPECT_EQ(OnboardingMessageStatsSummary::from(stats).errorMessage, "unable to open database file");
  const OnboardingMessageStatsSummary& notFound = OnboardingMessageStatsSummary::databaseNotFound();
  EXPECT_EQ(&notFound, &OnboardingMessageStatsSummary::databaseNotFound());  // made once
  // Apart from its error, the not-found summary must equal a default one: no success and no
  // counts.
  OnboardingMessageStatsSummary empty;
  empty.errorMessage = notFound.errorMessage;
  EXPECT_EQ(notFound, empty);
}

}  // namespace
}  // namespace pandrel::onboarding
