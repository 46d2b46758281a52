// The sync run controller with scripted run bodies. The controller's queue is a serial queue on the
// pool timed by a virtual clock; the main queue is a ManualQueue the test drives; the Full Disk
// Access monitor probes a test home folder on a ManualQueue with a clock of its own, so its answer
// is whatever the test let it find.
#include "sync/sync_run_controller.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/app_folders.h"
#include "runtime/continuation.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/serial_queue.h"
#include "sync/sync_test_support.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::syncrun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of the scripted body: what it saw, and the test's word on how it ends.
struct ScriptedRun {
  SyncExecutionContext context;
  std::optional<std::string> boundOperationId;
  std::optional<journeys::JourneySessionContext> boundSession;
  bool ignoresCancellation = false;
  // "complete:<status>" (through performIfCurrent), "late" (history row, error text and "success",
  // as a run that did not notice its cancellation would), or "return" (ends without completing).
  runtime::OneShot<std::string> command;
  runtime::OneShot<bool> finished;
};

// The body every run of a test runs. A run that sees its cancellation completes as "cancelled" (as
// the run's failure mapping does) unless told it ignores cancellation.
class Script {
 public:
  SyncRunController::RunBody body() {
    return [this](SyncRunController& controller, const SyncExecutionContext& context) {
      auto run = std::make_shared<ScriptedRun>();
      run->context = context;
      run->boundOperationId = journeys::JourneyOperationContext::operationId();
      run->boundSession = journeys::JourneyOperationContext::session();
      {
        std::lock_guard lock(mutex_);
        run->ignoresCancellation = nextIgnoresCancellation_;
        runs_.push_back(run);
        changed_.notify_all();
      }
      std::optional<std::string> command =
          run->ignoresCancellation ? run->command.wait() : run->command.wait(runtime::this_task::stopToken());
      if (!command) {
        controller.performIfCurrent(context, [](SyncRunController& c) { c.completeSync("cancelled"); });
      } else if (command->starts_with("complete:")) {
        controller.performIfCurrent(context, [status = command->substr(9)](SyncRunController& c) {
          c.completeSync(status);
        });
      } else if (*command == "late") {
        controller.performIfCurrent(context, [](SyncRunController& c) {
          c.progress().appendHistoryEntry(SyncHistoryEntry::Status::success, SyncRunTrigger::manual,
                                          engine::UploadSummary{}, std::nullopt, std::nullopt);
          c.progress().setLastError("late effect");
          c.completeSync("success");
        });
      }
      run->finished.set(true);
    };
  }

  void nextIgnoresCancellation() {
    std::lock_guard lock(mutex_);
    nextIgnoresCancellation_ = true;
  }
  // Waits (real time, bounded) until `count` runs have started; returns the last.
  std::shared_ptr<ScriptedRun> waitForRun(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return runs_.size() >= count; }));
    return runs_.size() >= count ? runs_[count - 1] : nullptr;
  }
  std::size_t runCount() {
    std::lock_guard lock(mutex_);
    return runs_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<ScriptedRun>> runs_;
  bool nextIgnoresCancellation_ = false;
};

const journeys::JourneySessionContext kSession{"source-1", "session-1", std::string("user-1"), std::string("device-1")};

class SyncRunControllerTest : public ::testing::Test {
 protected:
  SyncRunControllerTest()
      : clock_(std::make_shared<runtime::VirtualClock>()),
        main_(std::make_shared<runtime::ManualQueue>(clock_, "main")),
        probes_(std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>(), "full-disk-access")),
        scoped_(main_),
        dir_("pandrel-sync-run"),
        environment_({{"HOME", (dir_ / "home").string()}}) {
    fs::create_directories(dir_ / "home");
  }

  // A refresh still queued holds its monitor, which holds the queue: let it run.
  ~SyncRunControllerTest() override {
    probes_->runUntilIdle();
    main_->runUntilIdle();
  }

  void lay(const std::string& item) {
    const fs::path path = dir_ / "home" / item;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  // A home with both stores readable and the Messages database in its usual place.
  void grantedHome() {
    lay("Library/Messages/chat.db");
    lay("Library/Application Support/AddressBook/AddressBook-v22.abcddb");
  }

  std::shared_ptr<SyncRunController> makeController() {
    monitor_ = FullDiskAccessMonitor::create(dir_ / "home", probes_);
    sessions_ = SyncBootstrapSessionStore::create(dir_ / "uploads");
    SyncRunController::Dependencies d;
    d.runSync = script_.body();
    d.queue = std::make_shared<runtime::SerialQueue>("sync-run", clock_);
    d.fullDiskAccessMonitor = monitor_;
    d.sessionStore = sessions_;
    d.captureJourneySession = [] { return std::optional(kSession); };
    return SyncRunController::create(std::move(d));
  }
  // Lets the monitor answer from the home as it is now.
  void probe() {
    probes_->runUntilIdle();
    main_->runUntilIdle();
  }
  // Waits for the controller's queue, then applies the store changes on the main queue.
  void settle(SyncRunController& controller) {
    controller.queue().sync([] {});
    main_->runUntilIdle();
  }
  // Waits until the run has ended and its effects have reached the store.
  void finish(SyncRunController& controller, ScriptedRun& run) {
    run.finished.wait();
    settle(controller);
  }
  std::vector<std::string> lines() const { return log_.lines("sync-session"); }

  std::shared_ptr<runtime::VirtualClock> clock_;
  std::shared_ptr<runtime::ManualQueue> main_;
  std::shared_ptr<runtime::ManualQueue> probes_;
  runtime::ScopedMainQueue scoped_;
  fixtures::TempDir dir_;
  testing::ScopedEnvironment environment_;
  testing::LogLines log_;
  Script script_;
  std::shared_ptr<FullDiskAccessMonitor> monitor_;
  std::shared_ptr<SyncBootstrapSessionStore> sessions_;
};

const std::regex kTraceId("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

TEST_F(SyncRunControllerTest, TheGatesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> items;  // the home's files
    bool signedIn;
    bool probed;  // whether the monitor has answered
    std::string line;
    std::optional<std::string> errorText;
    std::size_t refreshesStarted;
  };
  const std::string fda(SyncRunController::kFullDiskAccessMissingText);
  const std::vector<Case> cases = {
      {"unauthenticated", {"Library/Messages/chat.db"}, false, true,
       "debug sync_trigger_skipped trigger=manual reason=unauthenticated", "earlier error", 0},
      {"access unknown", {"Library/Messages/chat.db"}, true, false,
       "error sync_trigger_skipped trigger=manual reason=full_disk_access_missing", fda, 0},
      {"access missing", {}, true, true,
       "error sync_trigger_skipped trigger=manual reason=full_disk_access_missing", fda, 0},
      {"no database", {"Library/Application Support/AddressBook/AddressBook-v22.abcddb"}, true, true,
       "error sync_trigger_skipped trigger=manual reason=chat_database_missing", "chat.db not found", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "home");
    fs::create_directories(dir_ / "home");
    for (const std::string& item : c.items) lay(item);
    const auto controller = makeController();
    if (c.probed) probe();
    controller->progress().setLastError("earlier error");
    if (c.signedIn) controller->updateCurrentUser("user-1");
    settle(*controller);
    if (c.signedIn) controller->progress().setLastError("earlier error");
    log_.clear();

    controller->trigger(SyncRunTrigger::manual);
    settle(*controller);
    EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(controller->progress().lastError().get(), c.errorText);
    EXPECT_FALSE(controller->progress().isSyncing().get());
    EXPECT_TRUE(controller->progress().syncHistory().get().empty());
    EXPECT_FALSE(controller->syncInFlight());
    EXPECT_EQ(probes_->readyCount(), c.probed ? c.refreshesStarted : 1u);
    probe();
  }
  EXPECT_EQ(script_.runCount(), 0u);
}

TEST_F(SyncRunControllerTest, ARunGetsTokenGenerationAndBindingsAndASecondTriggerIsSkipped) {
  grantedHome();
  const auto controller = makeController();
  probe();
  controller->updateCurrentUser("user-1");
  controller->trigger(SyncRunTrigger::onboarding);
  const auto run = script_.waitForRun(1);
  ASSERT_TRUE(run);
  settle(*controller);

  const SyncExecutionContext& context = run->context;
  EXPECT_TRUE(std::regex_match(context.syncToken, kTraceId)) << context.syncToken;
  EXPECT_EQ(context.syncGeneration, 1u);
  EXPECT_EQ(context.trigger, SyncRunTrigger::onboarding);
  EXPECT_EQ(context.userId, "user-1");
  EXPECT_EQ(context.chatDbURL, dir_ / "home/Library/Messages/chat.db");
  EXPECT_EQ(context.addressBookPath, (dir_ / "home/Library/Application Support/AddressBook").string());
  EXPECT_EQ(run->boundOperationId, context.syncToken);
  EXPECT_EQ(run->boundSession, kSession);
  EXPECT_TRUE(controller->progress().isSyncing().get());
  EXPECT_TRUE(controller->progress().isBusyForUpdateRestart().get());
  EXPECT_TRUE(controller->syncInFlight());

  controller->trigger(SyncRunTrigger::manual);
  settle(*controller);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "notice sync_run_started trace_id=" + context.syncToken + " trigger=onboarding",
                         "debug sync_trigger_skipped trigger=manual reason=sync_in_flight"}));

  // The validator passes while the run is current.
  EXPECT_NO_THROW(controller->makeSyncRunValidator(context.syncToken, 1)());
  EXPECT_THROW(controller->makeSyncRunValidator(context.syncToken, 2)(), runtime::CancellationError);

  clock_->advance(2345ms);
  log_.clear();
  run->command.set("complete:success");
  finish(*controller, *run);
  EXPECT_EQ(lines(), (std::vector<std::string>{"notice sync_run_completed trace_id=" + context.syncToken +
                                               " status=success trigger=onboarding elapsed_ms=2345"}));
  EXPECT_FALSE(controller->progress().isSyncing().get());
  EXPECT_FALSE(controller->progress().isBusyForUpdateRestart().get());
  EXPECT_FALSE(controller->syncInFlight());
  EXPECT_THROW(controller->makeSyncRunValidator(context.syncToken, 1)(), runtime::CancellationError);

  // The next run: generation 2, a new token.
  controller->trigger(SyncRunTrigger::manual);
  const auto second = script_.waitForRun(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->context.syncGeneration, 2u);
  EXPECT_NE(second->context.syncToken, context.syncToken);
  second->command.set("complete:error");
  finish(*controller, *second);
}

TEST_F(SyncRunControllerTest, TheSecondMessagesDatabaseIsUsedWhenTheFirstIsAbsent) {
  lay("Library/Application Support/Chat/chat.db");
  EXPECT_EQ(locateMessagesDatabase(), dir_ / "home/Library/Application Support/Chat/chat.db");
  const auto controller = makeController();
  probe();
  controller->updateCurrentUser("user-1");
  controller->trigger(SyncRunTrigger::manual);
  const auto run = script_.waitForRun(1);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->context.chatDbURL, dir_ / "home/Library/Application Support/Chat/chat.db");
  run->command.set("complete:success");
  finish(*controller, *run);

  lay("Library/Messages/chat.db");
  EXPECT_EQ(locateMessagesDatabase(), dir_ / "home/Library/Messages/chat.db");
}

TEST_F(SyncRunControllerTest, CancellingEndsTheRunAtOnceAndDropsWhatItReportsLater) {
  grantedHome();
  const auto controller = makeController();
  probe();
  controller->updateCurrentUser("user-1");

  // Nothing in flight: nothing happens.
  controller->cancel("onboarding_cancelled");
  settle(*controller);
  EXPECT_TRUE(lines().empty());

  script_.nextIgnoresCancellation();
  controller->trigger(SyncRunTrigger::onboarding);
  const auto first = script_.waitForRun(1);
  ASSERT_TRUE(first);
  clock_->advance(1500ms);
  log_.clear();
  controller->cancel("onboarding_restart");
  settle(*controller);
  EXPECT_EQ(lines(), (std::vector<std::string>{"error sync_run_cancelled reason=onboarding_restart",
                                               "notice sync_run_completed trace_id=" + first->context.syncToken +
                                                   " status=cancelled trigger=onboarding elapsed_ms=1500"}));
  EXPECT_FALSE(controller->progress().isSyncing().get());
  EXPECT_FALSE(controller->syncInFlight());

  // A new run starts while the old task still unwinds; the old one's late effects are dropped.
  controller->trigger(SyncRunTrigger::manual);
  const auto second = script_.waitForRun(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->context.syncGeneration, 2u);
  log_.clear();
  first->command.set("late");
  finish(*controller, *first);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(controller->progress().syncHistory().get().empty());
  EXPECT_EQ(controller->progress().lastError().get(), std::nullopt);
  EXPECT_TRUE(controller->progress().isSyncing().get());
  EXPECT_TRUE(controller->syncInFlight());

  // The current run's own effects still count.
  second->command.set("late");
  finish(*controller, *second);
  EXPECT_EQ(controller->progress().syncHistory().get().size(), 1u);
  EXPECT_FALSE(controller->syncInFlight());
}

TEST_F(SyncRunControllerTest, CurrentUserChangesClearTheErrorStateOnlyForAnotherUser) {
  const auto controller = makeController();
  controller->updateCurrentUser("user-1");
  settle(*controller);
  controller->progress().requireReauthentication("Please sign in again.");
  main_->runUntilIdle();
  controller->updateCurrentUser("user-1");
  settle(*controller);
  EXPECT_EQ(controller->progress().lastError().get(), "Please sign in again.");
  EXPECT_TRUE(controller->progress().requiresReauthentication().get());
  controller->updateCurrentUser("user-2");
  settle(*controller);
  EXPECT_EQ(controller->progress().lastError().get(), std::nullopt);
  EXPECT_FALSE(controller->progress().requiresReauthentication().get());

  // Completing while idle logs nothing and leaves the store idle.
  log_.clear();
  controller->queue().sync([&] { controller->completeSync("error"); });
  settle(*controller);
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(controller->progress().isSyncing().get());
  EXPECT_EQ(controller->queue().sync([&] { return controller->elapsedMilliseconds(); }), std::nullopt);
}

// Runs stopAndWait() on a task while the test drives the main queue.
void stopAndWait(runtime::ManualQueue& main, SyncRunController& controller) {
  auto task = runtime::detached([&controller] { controller.stopAndWait(); });
  for (int i = 0; i < 400 && !task.isFinished(); ++i) main.waitAndRun(25ms);
  ASSERT_TRUE(task.isFinished());
  task.get();
}

TEST_F(SyncRunControllerTest, StopAndWaitWithoutARun) {
  const auto controller = makeController();
  controller->updateCurrentUser("user-1");
  settle(*controller);
  controller->progress().setLastError("an old error");
  main_->runUntilIdle();
  log_.clear();

  stopAndWait(*main_, *controller);
  EXPECT_EQ(lines(), (std::vector<std::string>{"debug logout_waiting_for_background_work",
                                               "notice logout_background_work_completed action=account_cleanup"}));
  // The store was emptied before stopAndWait() returned, and the user is forgotten.
  EXPECT_EQ(controller->progress().lastError().get(), std::nullopt);
  log_.clear();
  grantedHome();
  probe();
  controller->trigger(SyncRunTrigger::manual);
  settle(*controller);
  EXPECT_EQ(lines(), (std::vector<std::string>{"debug sync_trigger_skipped trigger=manual reason=unauthenticated"}));
}

TEST_F(SyncRunControllerTest, StopAndWaitWithARun) {
  grantedHome();
  const auto controller = makeController();
  probe();

  // A body that completes its run when it sees the cancellation: its own "cancelled" line, no "stopped".
  controller->updateCurrentUser("user-1");
  controller->trigger(SyncRunTrigger::manual);
  const auto first = script_.waitForRun(1);
  ASSERT_TRUE(first);
  log_.clear();
  stopAndWait(*main_, *controller);
  const std::string cancelled = "notice sync_run_completed trace_id=" + first->context.syncToken +
                                " status=cancelled trigger=manual elapsed_ms=0";
  // The body wakes at the first cancellation, so its completion line may come before or after the
  // waiting line; the two sign-out lines keep their order and nothing says "stopped".
  std::vector<std::string> seen = lines();
  ASSERT_EQ(seen.size(), 3u);
  const auto waiting = std::find(seen.begin(), seen.end(), "debug logout_waiting_for_background_work");
  const auto done = std::find(seen.begin(), seen.end(), "notice logout_background_work_completed action=account_cleanup");
  EXPECT_LT(waiting, done);
  EXPECT_NE(done, seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), cancelled), seen.end());
  EXPECT_TRUE(first->finished.isSet());
  EXPECT_FALSE(controller->progress().isSyncing().get());

  // A body that ends without completing: the sign-out completes it as "stopped".
  controller->updateCurrentUser("user-1");
  script_.nextIgnoresCancellation();
  controller->trigger(SyncRunTrigger::manual);
  const auto second = script_.waitForRun(2);
  ASSERT_TRUE(second);
  log_.clear();
  std::thread release([&] {
    // Ends the body only after stopAndWait() has started waiting for it.
    while (log_.lines("sync-session").empty()) std::this_thread::yield();
    second->command.set("return");
  });
  stopAndWait(*main_, *controller);
  release.join();
  EXPECT_EQ(lines(), (std::vector<std::string>{"debug logout_waiting_for_background_work",
                                               "notice logout_background_work_completed action=account_cleanup",
                                               "notice sync_run_completed trace_id=" + second->context.syncToken +
                                                   " status=stopped trigger=manual elapsed_ms=0"}));
  EXPECT_FALSE(controller->syncInFlight());
  EXPECT_FALSE(controller->progress().isSyncing().get());
}

TEST_F(SyncRunControllerTest, ReadingTheInFlightFlagNeverWaitsForTheMainQueue) {
  grantedHome();
  const auto controller = makeController();
  probe();
  controller->updateCurrentUser("user-1");
  settle(*controller);

  // The main queue is stuck in a long item on another thread (the only item it holds).
  runtime::OneShot<bool> entered, release;
  main_->async([&] {
    entered.set(true);
    release.wait();
  });
  std::thread stuck([&] { main_->runNext(); });
  entered.wait();

  EXPECT_FALSE(controller->syncInFlight());
  controller->trigger(SyncRunTrigger::manual);
  const auto run = script_.waitForRun(1);
  ASSERT_TRUE(run);
  EXPECT_TRUE(controller->syncInFlight());
  controller->cancel("onboarding_restart");
  EXPECT_FALSE(controller->syncInFlight());
  EXPECT_TRUE(run->finished.wait());  // the body saw the cancellation and ended

  release.set(true);
  stuck.join();
  settle(*controller);
  EXPECT_FALSE(controller->progress().isSyncing().get());
}

TEST_F(SyncRunControllerTest, AbandonedSessionsArePurgedWhenTheControllerIsCreated) {
  fs::create_directories(dir_ / "uploads/old-user/v1-bootstrap-OLD/parts");
  const auto controller = makeController();
  settle(*controller);
  EXPECT_FALSE(fs::exists(dir_ / "uploads/old-user"));
  // Once per store: a session staged afterwards is left alone by later purges.
  fs::create_directories(dir_ / "uploads/user-1/v1-bootstrap-NEW/parts");
  sessions_->queue().sync([&] { sessions_->removeAbandonedSessionsIfNeeded(); });
  EXPECT_TRUE(fs::exists(dir_ / "uploads/user-1/v1-bootstrap-NEW"));
}

// Another process's run holds the lock: its files stay, and a trigger here is a run in flight. Once
// the lock is free, the first run here takes it (and keeps it until its task has ended) and removes
// the files no live run owns.
TEST_F(SyncRunControllerTest, ARunOfAnotherProcessCountsAsInFlightAndItsFilesAreLeftAlone) {
  grantedHome();
  fs::create_directories(dir_ / "uploads/user-1/v1-bootstrap-LIVE/parts");
  const fs::path lockFile = SyncRunLock::defaultPath();
  runtime::AppFolders::ensureFolder(lockFile.parent_path());
  // A second open of the lock file stands for the other process.
  const int other = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  const auto controller = makeController();
  probe();
  controller->updateCurrentUser("user-1");
  settle(*controller);
  EXPECT_TRUE(fs::exists(dir_ / "uploads/user-1/v1-bootstrap-LIVE"));
  log_.clear();
  controller->trigger(SyncRunTrigger::manual);
  settle(*controller);
  EXPECT_EQ(lines(), std::vector<std::string>{"debug sync_trigger_skipped trigger=manual reason=sync_in_flight"});
  EXPECT_EQ(script_.runCount(), 0u);
  EXPECT_EQ(controller->progress().lastError().get(), std::nullopt);
  EXPECT_TRUE(fs::exists(dir_ / "uploads/user-1/v1-bootstrap-LIVE"));

  ::flock(other, LOCK_UN);
  controller->trigger(SyncRunTrigger::manual);
  const auto run = script_.waitForRun(1);
  ASSERT_TRUE(run);
  EXPECT_FALSE(fs::exists(dir_ / "uploads/user-1"));
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  run->command.set("complete:success");
  finish(*controller, *run);
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (::flock(other, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "the ended run kept the lock";
  ::close(other);
}

TEST_F(SyncRunControllerTest, AnUnfitLockFileStartsNoRunAndSaysWhy) {
  grantedHome();
  const fs::path lockFile = SyncRunLock::defaultPath();
  fs::create_directories(lockFile);
  const auto controller = makeController();
  probe();
  controller->updateCurrentUser("user-1");
  settle(*controller);
  log_.clear();

  controller->trigger(SyncRunTrigger::manual);
  settle(*controller);
  EXPECT_EQ(lines(), std::vector<std::string>{"error sync_trigger_skipped trigger=manual reason=run_lock_unavailable"});
  EXPECT_EQ(controller->progress().lastError().get(), "the sync lock " + lockFile.string() + " is not a regular file");
  EXPECT_EQ(script_.runCount(), 0u);
  EXPECT_FALSE(controller->syncInFlight());
}

}  // namespace
}  // namespace pandrel::syncrun
