// A run from trigger to staged session over the demo home: HOME at the demo home, the real Full Disk
// Access monitor on its own serial queue, the real engine building the bundle into the user's
// staging folder, and the standard session store under a test Application Support. The body stands
// in for the upload: it stages the bundle and completes the run.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "runtime/continuation.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/serial_queue.h"
#include "sync/sync_run_controller.h"
#include "sync/sync_test_support.h"
#include "testing/demo_home.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::syncrun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the body found, for the test to check.
struct BodyOutcome {
  // Filled by the run body and read by the test only after finished_ has been waited for, so it
  // carries no lock of its own.
  engine::PreparedSyncBootstrapBundle bundle;
  std::map<std::string, std::string> builtBytes;  // engine file name -> bytes, before staging
  std::optional<SyncBootstrapSession> session;
  std::string error;
};

// Each test sets HOME itself, because one needs the demo home and the other an empty one. The run
// body captures the fixture's this pointer, so a test that starts a run has to wait for finished_
// before it ends.
class SyncRunControllerEndToEndTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and later ones use earlier ones: main_
  // takes clock_, scoped_ takes main_, demo_ writes below dir_, and environment_ reads both dir_
  // and demo_. Moving a field can hand a constructor a member that is not built yet.
  SyncRunControllerEndToEndTest()
      : clock_(std::make_shared<runtime::VirtualClock>()),
        main_(std::make_shared<runtime::ManualQueue>(clock_, "main")),
        scoped_(main_),
        dir_("pandrel-sync-run-e2e"),
        demo_(fixtures::write_demo_home(dir_ / "home")),
        environment_({{"XDG_DATA_HOME", (dir_ / "data").string()},
                      {"TMPDIR", (dir_ / "tmp").string()},
                      {"PANDREL_CALL_HISTORY_DB_PATH", demo_.store("call_history").string()}}) {
    fs::create_directories(dir_ / "tmp");
  }

  // A controller (HOME already at `home`) whose body builds, stages and completes; the monitor has
  // answered before it returns.
  std::shared_ptr<SyncRunController> makeController(const fs::path& home) {
    monitor_ = FullDiskAccessMonitor::create(home, std::make_shared<runtime::SerialQueue>("full-disk-access"));
    runtime::OneShot<bool> answered;
    // The callback holds a copy of the OneShot, and copies share one state, which is how the loop
    // sees the answer. The loop runs main-queue items while it waits, because this thread is the
    // one driving that queue and a plain wait would leave them unrun.
    monitor_->refresh([answered](FullDiskAccessMonitor::Status) { answered.set(true); });
    while (!answered.isSet()) main_->waitAndRun(25ms);

    SyncRunController::Dependencies d;
    d.runSync = [this](SyncRunController& controller, const SyncExecutionContext& context) {
      BodyOutcome& out = outcome_;
      try {
        const fs::path staging = makeBootstrapStagingDirectory(context.userId);
        out.bundle = controller.protectedDataAccess().prepareSyncBootstrapBundle(
            engine::BundleArguments{context.chatDbURL.string(), context.addressBookPath, context.userId, "device-1",
                                    crypto::SecretBytes(std::vector<std::uint8_t>(32, 0x5a)),
                                    "v1-bootstrap-" + context.syncToken, 0, staging.string()},
            nullptr);
        // The bytes are copied now because the bundle's staging folder no longer exists once the
        // session is staged. The key is the bare file name, since the folder differs afterwards.
        for (const auto& part : out.bundle.parts) {
          out.builtBytes[fs::path(part.filePath).filename().string()] = testing::readFile(part.filePath);
        }
        // Throws if this token and generation are no longer the current run, so a superseded run
        // stages nothing.
        controller.makeSyncRunValidator(context.syncToken, context.syncGeneration)();
        SyncBootstrapSessionStore& store = controller.sessionStore();
        // The store is used on its own queue; sync() returns only when the lambda has ended, so
        // capturing locals by reference is sound.
        out.session = store.queue().sync([&] { return store.stageSession(out.bundle, context.userId, 5242880); });
        controller.performIfCurrent(context, [](SyncRunController& c) { c.completeSync("success"); });
      } catch (const std::exception& e) {
        // The message is kept for the test to assert on, and the run is still completed, so a
        // failed body does not leave it in flight.
        out.error = e.what();
        controller.performIfCurrent(context, [](SyncRunController& c) { c.completeSync("error"); });
      }
      // Set last on both paths, after outcome_ is filled and completion has been requested.
      finished_.set(true);
    };
    d.queue = std::make_shared<runtime::SerialQueue>("sync-run", clock_);
    d.fullDiskAccessMonitor = monitor_;
    d.sessionStore = SyncBootstrapSessionStore::create();
    d.captureJourneySession = [] { return std::optional<journeys::JourneySessionContext>(); };
    return SyncRunController::create(std::move(d));
  }

  std::shared_ptr<runtime::VirtualClock> clock_;
  std::shared_ptr<runtime::ManualQueue> main_;
  runtime::ScopedMainQueue scoped_;
  fixtures::TempDir dir_;
  fixtures::DemoHome demo_;
  testing::ScopedEnvironment environment_;
  testing::LogLines log_;
  std::shared_ptr<FullDiskAccessMonitor> monitor_;
  BodyOutcome outcome_;
  runtime::OneShot<bool> finished_;
};

TEST_F(SyncRunControllerEndToEndTest, ATriggerOverTheDemoHomeStagesTheEngineBundle) {
  // HOME has to be in place before the trigger, which looks up the Messages database under it.
  // Declared ahead of the controller, it is also restored only after this reference to the
  // controller is gone.
  const testing::ScopedEnvironment atHome({{"HOME", demo_.home.string()}});
  const auto controller = makeController(demo_.home);
  ASSERT_EQ(monitor_->status().get(), FullDiskAccessMonitor::Status::granted);

  controller->updateCurrentUser("user-1");
  controller->trigger(SyncRunTrigger::manual);
  finished_.wait();
  // The order matters: the empty item waits for work already on the controller's queue, and only
  // then does the main queue hold the progress changes that work posted.
  controller->queue().sync([] {});
  main_->runUntilIdle();
  // Checked first, so a body that threw fails with its own message instead of an empty bundle.
  ASSERT_EQ(outcome_.error, "");

  const auto& bundle = outcome_.bundle;
  ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
  ASSERT_FALSE(bundle.parts.empty());
  ASSERT_TRUE(outcome_.session);
  const fs::path parts = dir_ / "data/Pandrel/SyncBootstrapUploads/user-1" / bundle.batchId / "parts";
  EXPECT_EQ(outcome_.session->partsDirectory, parts);
  ASSERT_EQ(outcome_.session->manifest.parts.size(), bundle.parts.size());
  // at() throws for a staged name the engine did not build, so a renamed part fails here too.
  for (const SyncBootstrapSessionPart& part : outcome_.session->manifest.parts) {
    SCOPED_TRACE(part.filename);
    EXPECT_EQ(testing::readFile(parts / part.filename), outcome_.builtBytes.at(part.filename));
    EXPECT_EQ(static_cast<std::int64_t>(outcome_.builtBytes.at(part.filename).size()), part.sizeBytes);
  }
  // Staging uses up the bundle's own folder but leaves the user's folder in place.
  EXPECT_FALSE(fs::exists(bundle.stagingDirectoryPath));
  EXPECT_TRUE(fs::is_directory(dir_ / "tmp/Pandrel/SyncBootstrapStaging/user-1"));

  const auto lines = log_.lines("sync-session");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("notice sync_run_started trace_id=")) << lines[0];
  EXPECT_TRUE(lines[1].find(" status=success trigger=manual ") != std::string::npos) << lines[1];
  EXPECT_FALSE(controller->progress().isSyncing().get());
}

TEST_F(SyncRunControllerEndToEndTest, AnEmptyHomeSkipsTheTriggerForMissingAccess) {
  fs::create_directories(dir_ / "empty");
  const testing::ScopedEnvironment atHome({{"HOME", (dir_ / "empty").string()}});
  const auto controller = makeController(dir_ / "empty");
  EXPECT_EQ(monitor_->status().get(), FullDiskAccessMonitor::Status::missing);

  controller->updateCurrentUser("user-1");
  controller->trigger(SyncRunTrigger::manual);
  // No wait on finished_ here: the body never starts, so that wait would not return. Draining the
  // controller's queue is enough to see the trigger refused.
  controller->queue().sync([] {});
  main_->runUntilIdle();
  EXPECT_EQ(log_.lines("sync-session"),
            (std::vector<std::string>{"error sync_trigger_skipped trigger=manual reason=full_disk_access_missing"}));
  EXPECT_EQ(controller->progress().lastError().get(), std::string(SyncRunController::kFullDiskAccessMissingText));
  EXPECT_FALSE(finished_.isSet());
}

}  // namespace
}  // namespace pandrel::syncrun
