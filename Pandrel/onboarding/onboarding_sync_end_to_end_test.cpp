// The first sync from end to end, in virtual time: the real onboarding-run client, sync run
// controller and run body (the engine's bundle of the demo home, uploaded to storage) against the
// stand-in service over real sockets, its simulated phone finishing the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/connect/curl_http_client.h"
#include "core/server_configuration.h"
#include "crypto/symmetric_key.h"
#include "onboarding/onboarding_syncing_view_model.h"
#include "runtime/continuation.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/serial_queue.h"
#include "sync/sync_run_real_body_test_support.h"
#include "sync/sync_test_support.h"
#include "sync/upload_test_server.h"
#include "sync/v1/onboarding_run.pb.h"
#include "testing/demo_home.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::onboarding {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using syncrun::testing::UploadTestServer;
namespace runs = pandrel::sync::v1;

// Service paths of the two calls the tests care about: the first picks the progress reports out of
// the request log, the second names the call that is made to fail.
constexpr std::string_view kUpdateRunProgress = "/pandrel.sync.v1.OnboardingRunService/UpdateRunProgress";
constexpr std::string_view kStartRun = "/pandrel.sync.v1.OnboardingRunService/StartRun";

// One Application Support for the whole program, removed at its end: the process's journey journal
// is placed there by the first run and keeps writing there.
class ProgramDataFolder final : public ::testing::Environment {
 public:
  // The folder has to exist before XDG_DATA_HOME can point at it; TearDown() goes the other way
  // round, so the variable never names a removed folder.
  void SetUp() override {
    folder_.emplace("pandrel-onboarding-e2e-data");
    environment_.emplace(std::map<std::string, std::optional<std::string>>{{"XDG_DATA_HOME", folder_->path().string()}});
  }
  void TearDown() override {
    environment_.reset();
    folder_.reset();
  }

 private:
  std::optional<fixtures::TempDir> folder_;
  std::optional<syncrun::testing::ScopedEnvironment> environment_;
};
::testing::Environment* const kProgramDataFolder = ::testing::AddGlobalTestEnvironment(new ProgramDataFolder);

// Builds a Mac with a demo home, a controller and a model for each test. Timers follow the virtual
// clock, while sockets and the worker queues run in real time, so a test cannot simply block: it
// has to keep running main_ for their results to arrive.
class OnboardingSyncEndToEndTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, and the list relies on it: main_
  // needs clock_, demo_ is written inside dir_, and environment_ takes its paths from both.
  OnboardingSyncEndToEndTest()
      : clock_(std::make_shared<runtime::VirtualClock>()),
        main_(std::make_shared<runtime::ManualQueue>(clock_, "main")),
        scoped_(main_),
        service_(UploadTestServer::shared()),
        dir_("pandrel-onboarding-e2e"),
        demo_(fixtures::write_demo_home(dir_ / "home")),
        environment_({{"HOME", demo_.home.string()},
                      {"TMPDIR", (dir_ / "tmp").string()},
                      {"PANDREL_CALL_HISTORY_DB_PATH", demo_.store("call_history").string()}}) {
    fs::create_directories(dir_ / "tmp");
    service_.signInMac();
    KeychainHelper::saveSyncKey(crypto::SymmetricKey::fromBytes(std::vector<std::uint8_t>(32, 0x42)).value(),
                                service_.userId());
    // The service is shared between tests, so its log is emptied here; otherwise reportsReceived()
    // would also count the reports of an earlier test.
    service_.server().requests().clear();

    monitor_ = syncrun::FullDiskAccessMonitor::create(demo_.home, std::make_shared<runtime::SerialQueue>("fda"));
    // The monitor answers later, through a callback. The main queue is run until then, so that the
    // controller is built with the disk access already determined.
    runtime::OneShot<bool> answered;
    monitor_->refresh([answered](syncrun::FullDiskAccessMonitor::Status) { answered.set(true); });
    while (!answered.isSet()) main_->waitAndRun(25ms);

    controller_ = syncrun::testing::makeRealBodyRunController(monitor_);

    OnboardingSyncingViewModel::Dependencies m;
    m.syncRunController = controller_;
    m.syncRunClient = OnboardingSyncRunCalls::of(sync::OnboardingSyncRunClient(
        core::ServerConfiguration::baseURL(), http_, std::nullopt, std::nullopt,
        core::TransientRequestRetryPolicy::syncAPI()));
    m.mainQueue = main_;
    model_ = OnboardingSyncingViewModel::create(std::move(m));
  }
  // The order matters. The model is cancelled on the main queue, then a run still in flight is
  // waited for with the main queue running, then the session store's queue is emptied. Only after
  // that does the model go, followed by the main-queue tasks left over. All of this happens before
  // the members are destroyed, while the demo home and the environment are still in place.
  ~OnboardingSyncEndToEndTest() override {
    if (model_) main_->sync([&] { model_->cancel(); });
    while (controller_->syncInFlight()) main_->waitAndRun(25ms);
    controller_->sessionStore().queue().sync([] {});
    model_.reset();
    main_->runUntilIdle();
  }

  // Runs the main queue until `done` holds; when nothing arrives, moves virtual time to the next
  // timer. Gives up after two minutes of real time.
  bool driveUntil(const std::function<bool()>& done) {
    // Real time, because the virtual clock can jump far ahead in an instant and would be no
    // measure of a test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // A task that arrives within 20 ms goes first, and `done` is checked again after it. Virtual
      // time moves only after a quiet wait and no further than the next timer, so timers fire in
      // turn and a reply on its way gets a chance to arrive before the clock moves.
      if (main_->waitAndRun(20ms)) continue;
      if (const auto next = clock_->nextTimerAt()) clock_->advanceTo(*next);
    }
    return true;
  }

  std::string status() const { return model_->statusText().get(); }

  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body) {
    connect::HTTPRequest request;
    request.url = service_.server().baseURL() + "/_control/" + path;
    request.method = method;
    request.headers["Content-Type"] = {"application/json"};
    request.body = body.dump();
    const connect::HTTPResponse response = http_->perform(request, {});
    EXPECT_EQ(response.statusCode, 200) << path << ": " << std::string(response.body.begin(), response.body.end());
    return nlohmann::json::parse(std::string(response.body.begin(), response.body.end()));
  }

  // The progress reports the service received, as it read them.
  std::vector<runs::UpdateRunProgressRequest> reportsReceived() {
    std::vector<runs::UpdateRunProgressRequest> out;
    // Goes through the log in the order it was recorded, so front() and back() are the first and
    // the last report. A report that cannot be read or was not answered with 200 fails the test
    // that asks.
    for (const auto& entry : devserver::requestsTo(service_.server(), std::string(kUpdateRunProgress))) {
      runs::UpdateRunProgressRequest request;
      EXPECT_TRUE(request.ParseFromString(entry.bodyStart));
      EXPECT_EQ(entry.status, 200);
      out.push_back(request);
    }
    return out;
  }

  // Starts the first sync for the simulated phone and waits until this Mac's upload is done.
  void syncUntilWaitingForThePhone() {
    main_->sync([&] { model_->start(service_.server().phone().deviceID); });
    // The status text alone is not enough: the waiting report may still be on its way or between
    // two retries. Once the push task is gone too, the report has been dealt with and the list of
    // reports is settled. A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(driveUntil([&] {
      return status() == "Waiting for your iPhone" && !model_->hasProgressPushTask();
    })) << status() << " / " << model_->detailText().get().value_or("");
  }

  std::shared_ptr<runtime::VirtualClock> clock_;
  std::shared_ptr<runtime::ManualQueue> main_;
  runtime::ScopedMainQueue scoped_;
  // Started before the test's own temporary folder is set: its data outlives every test.
  UploadTestServer& service_;
  fixtures::TempDir dir_;
  fixtures::DemoHome demo_;
  // Declared after the folders, so it is destroyed first and the variables are restored before the
  // paths they name are deleted.
  syncrun::testing::ScopedEnvironment environment_;
  std::shared_ptr<connect::HTTPClient> http_ = std::make_shared<connect::CurlHTTPClient>();
  std::shared_ptr<syncrun::FullDiskAccessMonitor> monitor_;
  std::shared_ptr<syncrun::SyncRunController> controller_;
  std::shared_ptr<OnboardingSyncingViewModel> model_;
};

TEST_F(OnboardingSyncEndToEndTest, TheFirstSyncUntilThePhoneIsReady) {
  syncUntilWaitingForThePhone();
  const std::optional<std::string> snapshotId = controller_->progress().lastBootstrapSnapshotId().get();
  ASSERT_TRUE(snapshotId);

  const std::vector<runs::UpdateRunProgressRequest> reports = reportsReceived();
  // Only the first and the waiting report are certain. How many lie between them depends on
  // timing, since a newer report replaces one not yet sent and near repeats are dropped.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().status(), runs::RUN_STATUS_CREATED);
  EXPECT_EQ(reports.front().display_phase(), runs::RUN_PHASE_PREPARING_MESSAGES);
  EXPECT_EQ(reports.front().display_progress(), 8u);
  const runs::UpdateRunProgressRequest& last = reports.back();
  EXPECT_EQ(last.status(), runs::RUN_STATUS_WAITING_FOR_IPHONE);
  EXPECT_EQ(last.display_phase(), runs::RUN_PHASE_WAITING_FOR_IPHONE);
  EXPECT_EQ(last.display_progress(), 74u);
  EXPECT_EQ(last.snapshot_id(), *snapshotId);
  // Covers the reports strictly between the first and the last: with four reports, i is 1 and 2.
  // Their progress may stand still but not fall, and it ends at 70 at most, below the 74 of the
  // waiting report.
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(reports[i].status() == runs::RUN_STATUS_CREATED || reports[i].status() == runs::RUN_STATUS_UPLOADING);
    EXPECT_GE(reports[i].display_progress(), reports[i - 1].display_progress());
    EXPECT_LE(reports[i].display_progress(), 70u);
    EXPECT_FALSE(reports[i].has_error_message());
  }

  // From here on the phone's side moves the run, one control call per step. Each step is awaited
  // before the next, or the model could miss the receiving state altogether.
  control("POST", "phone/run", {{"status", "receiving_on_iphone"}});
  ASSERT_TRUE(driveUntil([&] { return status() == "Syncing to your iPhone"; })) << status();
  control("POST", "phone/run", {{"status", "completed"}, {"appliedSeq", 1}, {"recordCount", 10}});
  ASSERT_TRUE(driveUntil([&] { return model_->isComplete().get(); })) << status();
  EXPECT_EQ(status(), "Your iPhone is ready");
  EXPECT_EQ(model_->progress().get().fraction, 1.0);
  EXPECT_EQ(model_->errorMessage().get(), std::nullopt);
  // The Mac's last word was the waiting report; following the phone to the end must not add
  // another.
  EXPECT_EQ(reportsReceived().size(), reports.size());
}

TEST_F(OnboardingSyncEndToEndTest, AnExpiredRunEndsTheSync) {
  syncUntilWaitingForThePhone();
  // Moves the service's clock by 1860 seconds and leaves clock_ alone, so the model has to learn
  // of the expiry from the service.
  control("POST", "clock/advance", {{"seconds", 31 * 60}});
  ASSERT_TRUE(driveUntil([&] { return status() == "Sync session expired"; })) << status();
  EXPECT_EQ(model_->errorMessage().get(), "Try again to start a fresh sync.");
  EXPECT_FALSE(model_->hasPollingTask());
  EXPECT_FALSE(model_->isComplete().get());
}

TEST_F(OnboardingSyncEndToEndTest, AGatewayTimeOutOnStartShowsThatTheSyncCouldNotStart) {
  // The fault is set before the start and applies to a single StartRun call. A second attempt
  // would get through, so the failure below also shows that this call is not repeated.
  control("POST", "faults",
          {{"path", std::string(kStartRun)}, {"count", 1}, {"kind", "status"}, {"status", 504},
           {"body", "upstream request timeout"}});
  main_->sync([&] { model_->start(service_.server().phone().deviceID); });
  // Waits for the workflow to end rather than for a certain text, so that a wrong ending shows up
  // in the comparisons below.
  ASSERT_TRUE(driveUntil([&] { return !model_->hasWorkflowTask(); }));
  EXPECT_EQ(status(), "Sync couldn't start");
  // The Connect code of a gateway time-out is "unavailable".
  EXPECT_EQ(model_->errorMessage().get(), "The onboarding sync request failed with HTTP 503.");
  EXPECT_FALSE(model_->requiresPairing().get());
  // Without a run at the service nothing may begin on this Mac: no sync in flight and no progress
  // report sent.
  EXPECT_FALSE(controller_->syncInFlight());
  EXPECT_TRUE(reportsReceived().empty());
}

}  // namespace
}  // namespace pandrel::onboarding
