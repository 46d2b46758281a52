// The export end to end: the real engine over the demo home, the upload session store and the
// snapshot upload against the stand-in service over real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "crypto/symmetric_key.h"
#include "runtime/task.h"
#include "sync/protected_data_access.h"
#include "sync/sync_export_coordinator.h"
#include "sync/sync_performance_recorder_test_support.h"
#include "sync/sync_test_support.h"
#include "sync/upload_test_server.h"
#include "sync/v1/snapshot.pb.h"
#include "services/sync_state.h"
#include "testing/demo_home.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::syncrun {
namespace {

namespace fs = std::filesystem;
using testing::UploadTestServer;

// Binary mode keeps the bytes exactly as they are on disk, so the result can be compared with the
// stored parts. A file that cannot be opened reads as an empty string instead of failing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A missing folder and an empty one both give an empty list, so a cleanup check passes whether the
// folder was emptied or removed. Subfolders are listed as well as files, so a leftover empty
// subfolder still shows.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
  return names;
}

// Passes reports and queries through to the engine's reporter and notes the queries' answers.
class WatchingReporter final : public engine::SyncBootstrapBuildProgressReporter {
 public:
  // The answers go into the caller's vector by reference and without a lock: the vector must
  // outlive the reporter, and the test reads it only after the run has ended.
  WatchingReporter(std::shared_ptr<engine::SyncBootstrapBuildProgressReporter> inner, std::vector<bool>& answers)
      : inner_(std::move(inner)), answers_(answers) {}
  void on_progress(const engine::SyncBootstrapBuildProgress& progress) override { inner_->on_progress(progress); }
  bool should_cancel() override {
    const bool answer = inner_->should_cancel();
    answers_.push_back(answer);
    return answer;
  }

 private:
  std::shared_ptr<engine::SyncBootstrapBuildProgressReporter> inner_;
  std::vector<bool>& answers_;
};

// Members are initialised in declaration order, and the order matters: dir_ must exist before
// demo_ is written into it, and environment_ takes its paths from both. The store's folder also
// lies under dir_, so dir_ has to stay first.
class SyncUploadEndToEndTest : public ::testing::Test {
 protected:
  SyncUploadEndToEndTest()
      : dir_("pandrel-upload-e2e"),
        demo_(fixtures::write_demo_home(dir_ / "home")),
        environment_({{"XDG_DATA_HOME", (dir_ / "data").string()},
                      {"TMPDIR", (dir_ / "tmp").string()},
                      {"PANDREL_CALL_HISTORY_DB_PATH", demo_.store("call_history").string()}}) {
    fs::create_directories(dir_ / "tmp");
    UploadTestServer::shared().signInMac();
    std::vector<std::uint8_t> key(32, 0x42);
    KeychainHelper::saveSyncKey(crypto::SymmetricKey::fromBytes(key).value(), UploadTestServer::shared().userId());
    // The server object is shared between tests. Clearing its request log as the last step drops
    // whatever earlier tests and the sign-in left there, so a test looks only at the requests of
    // its own export.
    UploadTestServer::shared().server().requests().clear();
  }

  SyncExportCoordinator::Context context() const {
    return {UploadTestServer::shared().userId(), fixtures::demo_chat_db_path(demo_.home).string(),
            (demo_.home / "Library/Application Support/AddressBook").string(), [] {}};
  }

  SyncExportCoordinator::Services services() {
    auto s = SyncExportCoordinator::Services::standard();
    s.sessionStore = store_;
    return s;
  }

  // Follows the TMPDIR set in the constructor. If the engine's staging layout changes, this path
  // has to change too: listing() returns an empty list for a path that does not exist, and the
  // checks would then pass without looking at the real folder.
  fs::path stagingRoot() const {
    return dir_ / "tmp" / "Pandrel" / "SyncBootstrapStaging" / UploadTestServer::shared().userId();
  }

  fixtures::TempDir dir_;
  fixtures::DemoHome demo_;
  testing::ScopedEnvironment environment_;
  std::shared_ptr<SyncBootstrapSessionStore> store_ = SyncBootstrapSessionStore::create(dir_ / "uploads");
  std::shared_ptr<testing::RecordingPerformanceRecorder> recorder_ =
      std::make_shared<testing::RecordingPerformanceRecorder>();
};

TEST_F(SyncUploadEndToEndTest, TheEngineBundleBecomesTheActiveSnapshotAndNothingStaysOnDisk) {
  constexpr std::int64_t kBaseline = 1234;
  auto s = services();
  std::map<std::string, std::string> built;  // engine file name -> bytes, as the engine wrote them
  engine::PreparedSyncBootstrapBundle bundle;
  s.buildBundle = [&](const engine::BundleArguments& arguments,
                      std::shared_ptr<engine::SyncBootstrapBuildProgressReporter> reporter) {
    bundle = ProtectedDataAccessService::shared().prepareSyncBootstrapBundle(arguments, std::move(reporter));
    // The bytes are copied before the bundle is handed back, because the staged files are expected
    // to be gone once the export returns.
    for (const auto& part : bundle.parts) built[fs::path(part.filePath).filename().string()] = readFile(part.filePath);
    return bundle;
  };
  SyncPerformanceTransaction transaction(recorder_);
  transaction.beginStage(SyncPerformanceTransaction::Stage::prepare);
  const SyncUploadExecutionResult result = SyncExportCoordinator(s).exportBundle(context(), kBaseline, transaction);
  transaction.finish(SyncPerformanceTransaction::FinishStatus::ok);

  ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
  ASSERT_FALSE(bundle.parts.empty());
  EXPECT_EQ(result.uploadedPayloadBytes, bundle.rawPayloadBytes);
  EXPECT_EQ(result.uploadedPageCount, static_cast<std::int64_t>(bundle.parts.size()));
  EXPECT_EQ(result.totalRecordCount, static_cast<std::int64_t>(bundle.recordCount));
  ASSERT_TRUE(result.bootstrapSnapshotId);
  EXPECT_EQ(*result.bootstrapSnapshotId, bundle.batchId);

  // The start request.
  auto& server = UploadTestServer::shared().server();
  std::optional<sync::v1::StartSnapshotUploadRequest> start;
  for (const auto& entry : server.requests().entries()) {
    if (entry.path == "/pandrel.sync.v1.SnapshotService/StartSnapshotUpload") {
      // emplace() starts from an empty message, so with several start requests in the log the last
      // one is checked.
      start.emplace();
      ASSERT_TRUE(start->ParseFromString(entry.bodyStart));
    }
  }
  ASSERT_TRUE(start);
  EXPECT_EQ(start->snapshot_id(), bundle.batchId);
  EXPECT_EQ(start->pair_id(), UploadTestServer::shared().userId());
  EXPECT_EQ(start->base_seq(), static_cast<std::uint64_t>(kBaseline));
  // The snapshot covers one sequence number past its base: a baseline of 1234 gives 1235.
  EXPECT_EQ(start->covers_through_seq(), static_cast<std::uint64_t>(kBaseline + 1));
  EXPECT_EQ(start->preferred_part_size_bytes(), 5242880u);
  EXPECT_EQ(start->record_count(), bundle.recordCount);
  EXPECT_EQ(start->message_count(), bundle.uploadSummary.messagesSent);
  EXPECT_EQ(start->chunk_count(), bundle.parts.size());
  EXPECT_EQ(start->total_bytes(), bundle.uploadPayloadBytes);

  // The snapshot is active and holds the engine's files byte for byte.
  const std::int64_t status = server.database().transaction([&](devserver::Connection& db) {
    auto query = db.prepare("SELECT status FROM sync_snapshots WHERE snapshot_id = ?");
    query.bind(1, bundle.batchId);
    // A snapshot without a row yields -1, which then appears in the failure message instead of a
    // status.
    return query.step() ? query.integer(0) : std::int64_t{-1};
  });
  EXPECT_EQ(status, sync::v1::SNAPSHOT_STATUS_ACTIVE);
  for (const auto& part : bundle.parts) {
    const auto stored = server.storage().contents(devserver::snapshotPartKey(bundle.batchId, part.partNumber));
    ASSERT_TRUE(stored) << part.partNumber;
    // The staged file no longer exists, so its bytes come from `built` by file name. EXPECT_TRUE
    // on the comparison keeps a failure from printing whole parts; the part number is enough to
    // find the one that differs.
    EXPECT_TRUE(*stored == built.at(fs::path(part.filePath).filename().string())) << part.partNumber;
  }

  EXPECT_EQ(recorder_->span("finalize")->data.at("part_count"), bundle.parts.size());
  // The empty block waits its turn behind work already on the store's queue, so the listings below
  // see the folders after that work is done.
  store_->queue().sync([] {});
  EXPECT_EQ(listing(stagingRoot()), std::vector<std::string>{});
  EXPECT_EQ(listing(dir_ / "uploads" / UploadTestServer::shared().userId()), std::vector<std::string>{});
}

TEST_F(SyncUploadEndToEndTest, ARunCancelledDuringTheBuildStopsTheEngineAndLeavesNoStagingFolder) {
  auto s = services();
  std::vector<bool> answers;
  runtime::Task<SyncUploadExecutionResult> run;
  std::atomic<bool> launched = false;
  std::atomic<bool> cancelled = false;
  s.buildBundle = [&](const engine::BundleArguments& arguments,
                      std::shared_ptr<engine::SyncBootstrapBuildProgressReporter> reporter) {
    return ProtectedDataAccessService::shared().prepareSyncBootstrapBundle(
        arguments, std::make_shared<WatchingReporter>(std::move(reporter), answers));
  };
  SyncPerformanceTransaction transaction(recorder_);
  const SyncExportCoordinator coordinator(s);
  // The first progress report cancels the run; the engine's next query must say so.
  const auto onProgress = [&](const engine::SyncBootstrapBuildProgress&) {
    // exchange() lets only the first report cancel; later reports find true and return at once.
    if (cancelled.exchange(true)) return;
    while (!launched) std::this_thread::yield();
    run.cancel();
  };
  run = runtime::spawn([&] { return coordinator.exportBundle(context(), 0, transaction, {}, onProgress); });
  // Set only after the assignment to `run` is complete. The engine can report progress on the new
  // task before spawn() has returned here, and onProgress spins on this flag so that it does not
  // call cancel() on a handle still being assigned.
  launched = true;
  EXPECT_THROW(run.get(), runtime::CancellationError);
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(answers.empty());
  EXPECT_TRUE(answers.back());
  // Together with the check of the last answer, this proves that the engine stopped asking after
  // the first yes: false, false, true passes, while false, true, true fails.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), true), 1);
  EXPECT_EQ(listing(stagingRoot()), std::vector<std::string>{});
  // The cancelled build must not reach the upload. Only snapshot calls are ruled out; requests to
  // other services may appear in the log.
  for (const auto& entry : UploadTestServer::shared().server().requests().entries()) {
    EXPECT_EQ(entry.path.find("SnapshotService"), std::string::npos) << entry.path;
  }
}

}  // namespace
}  // namespace pandrel::syncrun
