// The export's own steps over real folders and a keychain in memory: keychain failures before
// anything exists, a build the engine stand-in fails or cancels, the transaction's stages, pending
// sync-key adoption and the mapping of a failed baseline fetch. The upload against the stand-in
// service is in sync_upload_end_to_end_test.cpp.
#include "sync/sync_export_coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>

#include "core/connect/http_client.h"
#include "core/error_bridge.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "crypto/encoding.h"
#include "crypto/sha256.h"
#include "runtime/settings_store.h"
#include "runtime/task.h"
#include "sync/sync_performance_recorder_test_support.h"
#include "sync/upload_error.h"
#include "sync/sync_state_client.h"
#include "sync/sync_test_support.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::syncrun {
namespace {

namespace fs = std::filesystem;
using Operation = InMemoryKeychainBackend::Operation;
using UploadError = SyncRecordUploadService::UploadError;
using testing::RecordingPerformanceRecorder;

constexpr std::string_view kUser = "user-1";

// Lists files and folders at every depth. A missing folder gives an empty list, so "never created"
// and "emptied" look the same to the callers.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
  return names;
}

// A 32-byte key made of one repeated byte, so that tests can tell keys apart by that byte: 7 for
// the signed-in key, 9 for the pending one.
crypto::SymmetricKey keyOf(std::uint8_t byte) {
  const std::vector<std::uint8_t> bytes(32, byte);
  return std::move(crypto::SymmetricKey::fromBytes(bytes).value());
}

// Gives each test its own folders, keychain and session store, and builds coordinators whose
// engine and upload are lambdas. Member order matters: environment_ and store_ are built from
// dir_, and transaction_ from recorder_, so those must be declared first.
class SyncExportCoordinatorTest : public ::testing::Test {
 protected:
  // Redirects the data and temporary folders into dir_ so that the staging folder lands where
  // expectNothingLeft() looks. The member initializers have run before this body, so backend_
  // already exists when the keychain helper is pointed at it.
  SyncExportCoordinatorTest()
      : dir_("pandrel-export"),
        environment_({{"XDG_DATA_HOME", (dir_ / "data").string()}, {"TMPDIR", (dir_ / "tmp").string()}}) {
    fs::create_directories(dir_ / "tmp");
    settings_ = std::make_unique<runtime::SettingsStore>(dir_ / "settings.json");
    KeychainHelper::configure(backend_, *settings_);
  }

  // Stores the two items that exportBundle() reads first; without them it ends before the build.
  void signIn() {
    KeychainHelper::saveDeviceId("device-1");
    KeychainHelper::saveSyncKey(keyOf(7), kUser);
  }

  // An engine that writes one sealed part into the output folder and describes it in `bundle`.
  SyncExportCoordinator::BuildBundle engineWritingOnePart(engine::PreparedSyncBootstrapBundle bundle) {
    // The bundle is captured by value, so one description can serve several builds; each call
    // fills in a copy with the paths and the id of that run.
    return [this, bundle](const engine::BundleArguments& arguments,
                          std::shared_ptr<engine::SyncBootstrapBuildProgressReporter> reporter) {
      ++builds_;
      // Written on the pool thread and read by the test after exportBundle() has returned. For
      // baseline 41 the text is the batch id followed by " device-1 41".
      lastArguments_ = arguments.batchId + " " + arguments.deviceId + " " + std::to_string(arguments.operationSeedMs);
      fs::create_directories(arguments.outputDirectoryPath);
      engine::PreparedSyncBootstrapBundle built = bundle;
      const std::string bytes(100, 'p');
      const fs::path file = fs::path(arguments.outputDirectoryPath) / "part-00001.bin";
      // The temporary stream is closed at the end of this statement, so all 100 bytes are in the
      // file before the part is described.
      std::ofstream(file, std::ios::binary) << bytes;
      // Reported once per build, which is why the tests expect a single progress entry.
      reporter->on_progress(engine::SyncBootstrapBuildProgress{"messages", 1, 1, 3, 100});
      // The run's own id replaces whatever the given bundle held, as a real build would carry the
      // id it was passed.
      built.batchId = arguments.batchId;
      built.stagingDirectoryPath = arguments.outputDirectoryPath;
      engine::PreparedSyncBootstrapBundlePart part;
      part.partNumber = 1;
      part.chunkId = "chunk-1";
      part.iv.assign(12, 1);
      part.authTag.assign(16, 2);
      // Size and hash are computed from the very bytes written above, so the description agrees
      // with the file when the session is staged.
      part.sizeBytes = bytes.size();
      part.sha256 = crypto::to_hex(crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
      part.filePath = file.string();
      built.parts = {part};
      return built;
    };
  }

  SyncExportCoordinator::Services services(SyncExportCoordinator::BuildBundle build,
                                           SyncExportCoordinator::UploadSession upload = nullptr) {
    SyncExportCoordinator::Services s;
    s.buildBundle = std::move(build);
    s.sessionStore = store_;
    // Without an upload of its own, a test gets one that throws std::logic_error. No test here
    // expects that type, so reaching the upload by mistake shows up as a failure.
    s.uploadSession = upload ? std::move(upload)
                             : SyncExportCoordinator::UploadSession(
                                   [](auto&&...) -> SessionUploadResult { throw std::logic_error("no upload here"); });
    s.clock = runtime::Clock::system();
    return s;
  }

  // The two database paths point at files that do not exist; the engines used here do not open
  // them. The validation step accepts each run.
  SyncExportCoordinator::Context context() const {
    return {std::string(kUser), (dir_ / "chat.db").string(), (dir_ / "AddressBook").string(), [] {}};
  }

  // Nothing of the export is left on disk.
  void expectNothingLeft() {
    // Checks both places an export writes to: the engine's staging folder and the user's folder in
    // the session store.
    EXPECT_EQ(listing(dir_ / "tmp" / "Pandrel" / "SyncBootstrapStaging" / std::string(kUser)), std::vector<std::string>{});
    EXPECT_EQ(listing(dir_ / "uploads" / std::string(kUser)), std::vector<std::string>{});
  }

  fixtures::TempDir dir_;
  testing::ScopedEnvironment environment_;
  testing::LogLines log_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  // Created by its initializer so that the constructor can configure the helper with it; a test
  // may replace it and configure again.
  std::shared_ptr<InMemoryKeychainBackend> backend_ = std::make_shared<InMemoryKeychainBackend>();
  std::shared_ptr<SyncBootstrapSessionStore> store_ = SyncBootstrapSessionStore::create(dir_ / "uploads");
  std::shared_ptr<RecordingPerformanceRecorder> recorder_ = std::make_shared<RecordingPerformanceRecorder>();
  SyncPerformanceTransaction transaction_{recorder_};
  // Counted on the pool thread that builds, hence atomic.
  std::atomic<int> builds_ = 0;
  std::string lastArguments_;
};

// Covers a missing item, a locked keychain and another service failure. An empty description
// stands for the last, whose text comes from the keychain error and is not fixed here.
TEST_F(SyncExportCoordinatorTest, KeychainFailuresEndTheExportBeforeAnythingIsCreated) {
  struct Case {
    std::string name;
    std::function<void(InMemoryKeychainBackend&)> arrange;
    std::string description;
  };
  // In the first case the device id is absent although the sync key is there. In the other two the
  // device id is saved first, so that the export gets as far as the failing read of the sync key.
  const std::vector<Case> cases = {
      {"no device id", [](InMemoryKeychainBackend&) { KeychainHelper::saveSyncKey(keyOf(7), kUser); },
       "Authentication required. Please re-pair this device."},
      {"locked while the sync key is read",
       [](InMemoryKeychainBackend& backend) {
         KeychainHelper::saveDeviceId("device-1");
         backend.fail(Operation::copyData, "sync-key-user-1", kKeychainInteractionNotAllowed);
       },
       "Keychain locked; unlock to continue syncing."},
      {"another keychain failure",
       [](InMemoryKeychainBackend& backend) {
         KeychainHelper::saveDeviceId("device-1");
         backend.fail(Operation::copyData, "sync-key-user-1", kKeychainServiceFailure);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new keychain per case, since items saved and failures set up by one case would otherwise
    // carry over to the next.
    backend_ = std::make_shared<InMemoryKeychainBackend>();
    KeychainHelper::configure(backend_, *settings_);
    c.arrange(*backend_);
    const SyncExportCoordinator coordinator(services(engineWritingOnePart({})));
    try {
      (void)coordinator.exportBundle(context(), 41, transaction_);
      ADD_FAILURE() << "exported";
    } catch (const UploadError& error) {
      // Status -1 says there was no HTTP response, and a description other than the bare "HTTP -1"
      // shows that the keychain error's own text was passed on.
      if (c.description.empty()) {
        EXPECT_EQ(error.status(), -1);
        EXPECT_NE(error.errorDescription(), "HTTP -1");
      } else {
        EXPECT_EQ(error.errorDescription(), c.description);
      }
    }
    // The counter is not reset between cases, so zero means that no case so far has reached the
    // engine.
    EXPECT_EQ(builds_, 0);
    // Asks for more than an empty folder: the staging folder must not have been created at all.
    EXPECT_FALSE(fs::exists(dir_ / "tmp" / "Pandrel" / "SyncBootstrapStaging" / std::string(kUser)));
  }
}

// Each of the three builds returns normally but with a result the export must refuse, so the throw
// comes after the engine has written a file and the bundle's numbers are known.
TEST_F(SyncExportCoordinatorTest, AFailedOrUnrepresentableBuildLeavesNothingAndStillMeasuresThePrepareStage) {
  struct Case {
    std::string name;
    engine::PreparedSyncBootstrapBundle bundle;
    SyncExportCoordinator::ExportError::Kind kind;
    std::string message;
  };
  // The counts 12 and 345 are set although the build failed, because the test looks for them on
  // the prepare stage afterwards.
  engine::PreparedSyncBootstrapBundle failed;
  failed.uploadSummary.success = false;
  failed.uploadSummary.messagesSent = 12;
  failed.uploadPayloadBytes = 345;
  engine::PreparedSyncBootstrapBundle failedWithMessage = failed;
  failedWithMessage.uploadSummary.errorMessage = "Messages database is locked";
  engine::PreparedSyncBootstrapBundle huge;
  // Marked successful so that it passes the success check and is stopped by the record count
  // alone.
  huge.uploadSummary.success = true;
  huge.uploadSummary.messagesSent = 12;
  huge.uploadPayloadBytes = 345;
  // One more than the largest signed 64-bit value, 9223372036854775807, and so the smallest count
  // that is refused.
  huge.recordCount = std::uint64_t{1} << 63;
  const std::vector<Case> cases = {
      {"failure without a message", failed, SyncExportCoordinator::ExportError::Kind::exportFailed,
       "Failed to prepare sync bootstrap bundle"},
      {"failure with the engine's message", failedWithMessage, SyncExportCoordinator::ExportError::Kind::exportFailed,
       "Messages database is locked"},
      {"record count 2^63", huge, SyncExportCoordinator::ExportError::Kind::invalidPayload,
       "Bootstrap record count exceeds platform limits"},
  };
  signIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder and transaction per case keep the spans of one case out of the checks of
    // the next.
    auto recorder = std::make_shared<RecordingPerformanceRecorder>();
    SyncPerformanceTransaction transaction(recorder);
    // exportBundle() expects a transaction already in its prepare stage; the counts are attached
    // to that stage.
    transaction.beginStage(SyncPerformanceTransaction::Stage::prepare);
    std::vector<SyncUploadStage> stages;
    SyncUploadCallbacks callbacks;
    callbacks.onStage = [&](const SyncUploadStage& stage) { stages.push_back(stage); };
    std::vector<engine::SyncBootstrapBuildProgress> progress;
    const SyncExportCoordinator coordinator(services(engineWritingOnePart(c.bundle)));
    try {
      (void)coordinator.exportBundle(context(), 41, transaction, callbacks,
                                     [&](const engine::SyncBootstrapBuildProgress& p) { progress.push_back(p); });
      ADD_FAILURE() << "exported";
    } catch (const SyncExportCoordinator::ExportError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_STREQ(error.what(), c.message.c_str());
    }
    // Holds only if the export records the counts before it looks at the success flag.
    EXPECT_EQ(recorder->span("prepare")->data, (SyncPerformanceData{{"message_count", 12}, {"payload_bytes", 345}}));
    // The upload stage begins after the session is staged, so its absence shows that the export
    // stopped earlier.
    EXPECT_FALSE(recorder->span("upload_parts"));
    // The one stage reported is the export's own announcement of the build; nothing came from an
    // upload.
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(stages[0], (SyncUploadStage{SyncUploadStageKind::presigning, 0, 1, "Building full sync bundle"}));
    EXPECT_EQ(progress.size(), 1u);
    // The batch id is new, the device id and the baseline are passed on.
    EXPECT_TRUE(lastArguments_.starts_with("v1-bootstrap-")) << lastArguments_;
    // The baseline 41 given to exportBundle() arrives at the engine as its operation seed.
    EXPECT_TRUE(lastArguments_.ends_with(" device-1 41")) << lastArguments_;
    // Checked inside the loop, because the next export clears the user's earlier sessions and
    // could hide a leftover.
    expectNothingLeft();
  }
}

// Follows a cancel the whole way: the task's stop token sets the signal, the build's next query
// answers true, the build returns, and the export throws CancellationError.
TEST_F(SyncExportCoordinatorTest, ACancelledRunStopsTheBuildAtItsNextQuery) {
  signIn();
  std::atomic<int> queries = 0;
  std::atomic<bool> answeredTrue = false;
  runtime::Task<void> run;
  // Set by the build so that the cancel is sent while the engine is running; an earlier one could
  // end the export without testing the query.
  std::atomic<bool> started = false;
  // An engine that keeps asking until it is told to stop (a real build asks between its steps).
  const auto build = [&](const engine::BundleArguments& arguments,
                         std::shared_ptr<engine::SyncBootstrapBuildProgressReporter> reporter) {
    // Leaves a half-written part behind, so the final check has something that the cleanup must
    // have removed.
    fs::create_directories(arguments.outputDirectoryPath);
    std::ofstream(fs::path(arguments.outputDirectoryPath) / "part-00001.bin") << "half";
    started = true;
    while (!reporter->should_cancel()) ++queries;
    answeredTrue = true;
    // The bundle carries an error message, yet the expected result is CancellationError and not an
    // ExportError: the export must ask the signal before it reads the summary.
    engine::PreparedSyncBootstrapBundle cancelled;
    cancelled.uploadSummary.errorMessage = "Cancelled";
    return cancelled;
  };
  const SyncExportCoordinator coordinator(services(build));
  // The export has to run inside a task, since it takes its stop token from the current one and
  // run.cancel() acts on that token.
  run = runtime::spawn([&] { (void)coordinator.exportBundle(context(), 0, transaction_); });
  while (!started) std::this_thread::yield();
  run.cancel();
  // get() also waits for the task to end, so the checks below see the final state of the flag and
  // the folders.
  EXPECT_THROW(run.get(), runtime::CancellationError);
  EXPECT_TRUE(answeredTrue);
  expectNothingLeft();
}

// Runs a full successful export and checks the transaction, the forwarded stages and the result,
// with an upload that reports committing twice.
TEST_F(SyncExportCoordinatorTest, ACommittingStageReportedTwiceBeginsFinalizeOnce) {
  signIn();
  engine::PreparedSyncBootstrapBundle bundle;
  bundle.uploadSummary.success = true;
  bundle.uploadSummary.messagesSent = 3;
  bundle.recordCount = 5;
  bundle.rawPayloadBytes = 900;
  bundle.uploadPayloadBytes = 100;
  bundle.payloadSha256 = std::string(64, 'a');
  std::vector<std::string> stagedFiles;
  // The upload's committing stage, as an executor that reports it twice would.
  const auto upload = [&](const engine::PreparedSyncBootstrapBundle&, const SyncBootstrapSession& session,
                          std::int64_t base, std::int64_t covers, const SyncUploadCallbacks& callbacks) {
    // The names are copied out during the upload because the session and its files are gone once
    // exportBundle() returns.
    for (const auto& part : session.manifest.parts) stagedFiles.push_back(session.fileURL(part).filename().string());
    EXPECT_EQ(base, 41);
    // The snapshot covers through the baseline plus one: 41 gives 42.
    EXPECT_EQ(covers, 42);
    EXPECT_EQ(session.manifest.preferredPartSizeBytes, 5242880);
    // The first report should move the transaction from the upload stage to finalize; the second
    // must leave it there.
    callbacks.onStage(SyncUploadStage{SyncUploadStageKind::committing, 0, 1, std::nullopt});
    callbacks.onStage(SyncUploadStage{SyncUploadStageKind::committing, 0, 1, std::nullopt});
    // One part, five records and the batch id as the snapshot id; the checks below look for these
    // values in the result.
    return SessionUploadResult{1, 5, session.manifest.batchId};
  };
  transaction_.beginStage(SyncPerformanceTransaction::Stage::prepare);
  std::vector<SyncUploadStage> stages;
  SyncUploadCallbacks callbacks;
  callbacks.onStage = [&](const SyncUploadStage& stage) { stages.push_back(stage); };
  const SyncExportCoordinator coordinator(services(engineWritingOnePart(bundle), upload));
  const SyncUploadExecutionResult result = coordinator.exportBundle(context(), 41, transaction_, callbacks);

  EXPECT_EQ(stagedFiles, std::vector<std::string>{"part-00001.bin"});
  // One stage for the build and two for committing: the repeated report is held back from the
  // transaction, not from the caller.
  EXPECT_EQ(stages.size(), 3u);
  // Three stages are started (prepare, upload, finalize) and two completed. A second finalize
  // would add another completed and started pair. The last stage stays open because exportBundle()
  // does not finish the transaction.
  EXPECT_EQ(recorder_->journeyNames(),
            (std::vector<std::string>{"operation_started", "operation_stage_started", "operation_stage_completed",
                                      "operation_stage_started", "operation_stage_completed",
                                      "operation_stage_started"}));
  EXPECT_EQ(recorder_->span("upload_parts")->data, (SyncPerformanceData{{"payload_bytes", 100}}));
  // The export adds the part count after the upload returns, to the finalize stage that the
  // committing report had already begun.
  EXPECT_EQ(recorder_->span("finalize")->data, (SyncPerformanceData{{"part_count", 1}}));
  EXPECT_EQ(result.totalRecordCount, 5);
  EXPECT_EQ(result.uploadedPageCount, 1);
  // The bundle's two sizes differ on purpose, 900 raw and 100 for upload, so that a mix-up between
  // this field and the diagnostics would show.
  EXPECT_EQ(result.uploadedPayloadBytes, 900u);
  EXPECT_EQ(result.bootstrapDiagnostics.uploadPayloadBytes, 100u);
  ASSERT_TRUE(result.bootstrapSnapshotId);
  EXPECT_TRUE(result.bootstrapSnapshotId->starts_with("v1-bootstrap-"));
  EXPECT_EQ(log_.linesStartingWith("sync-session", "sync_bootstrap_bundle_prepared").size(), 1u);
  store_->queue().sync([] {});  // the session's removal has run
  expectNothingLeft();
}

// Goes through three states in turn: no pending key, a pending key that cannot be saved, and the
// same key once saving works again.
TEST_F(SyncExportCoordinatorTest, AdoptsAPendingSyncKeyAndOtherwiseLeavesItForTheNextRun) {
  // With nothing pending, the call returns before any log line.
  SyncExportCoordinator::adoptPendingSyncKey(std::string(kUser));
  EXPECT_TRUE(log_.lines("sync-session").empty());

  KeychainHelper::savePendingSyncKey(keyOf(9), kUser);
  // Both adding and updating the item are made to fail, so the save fails whichever of the two it
  // uses.
  backend_->fail(Operation::add, "sync-key-user-1", kKeychainServiceFailure, 1);
  backend_->fail(Operation::update, "sync-key-user-1", kKeychainServiceFailure, 1);
  SyncExportCoordinator::adoptPendingSyncKey(std::string(kUser));
  EXPECT_EQ(log_.linesStartingWith("sync-session", "sync_key_adoption_deferred action=retry_next_run error=").size(), 1u);
  // The pending copy is deleted only after a successful save, so it must still be there.
  EXPECT_TRUE(backend_->item(KeychainHelper::serviceName(), "sync-key-pending-user-1"));

  backend_->clearFailures();
  // Cleared so that the comparison below sees the lines of the second attempt alone.
  log_.clear();
  SyncExportCoordinator::adoptPendingSyncKey(std::string(kUser));
  EXPECT_EQ(log_.lines("sync-session"), std::vector<std::string>{"notice sync_key_adopted source=pending_exchange"});
  EXPECT_FALSE(backend_->item(KeychainHelper::serviceName(), "sync-key-pending-user-1"));
  const auto key = KeychainHelper::loadSyncKey(kUser);
  // The key now in use consists of 32 bytes of 9, which shows that the pending key itself was
  // adopted.
  EXPECT_EQ(std::vector<std::uint8_t>(key.bytes().begin(), key.bytes().end()), std::vector<std::uint8_t>(32, 9));
}

// Runs a table of fetch errors through the mapping and checks the type and text of what comes
// back.
TEST_F(SyncExportCoordinatorTest, MapsAFailedBaselineFetchToTheRunsError) {
  using sync::SyncStateClientError;
  const std::string prefix = "Could not fetch the server sync baseline before a full export: ";
  // The message is the same in every payload while the detail is optional, so the two API cases
  // show that the detail wins and that the message is used without it.
  const auto payload = [](core::AppErrorCode code, int status, std::optional<std::string> detail) {
    core::SharedErrorPayload p;
    p.code = code;
    p.status = status;
    p.message = "the message";
    p.detail = std::move(detail);
    return p;
  };
  // Kept in a named variable so that its code can be compared with that of the returned error in
  // the "same" case.
  const connect::HTTPError offline(connect::HTTPError::Code::cannotConnectToHost, "refused", "http://127.0.0.1:1/");
  struct Case {
    std::string name;
    std::exception_ptr error;
    std::string expected;  // "export: <message prefix>", "upload: <description>" or "same"
  };
  // The locked token and the two network cases share the outer kind and differ in the wrapped
  // error, which alone decides the result. The last case is not a client error at all and also
  // pins the description that follows the prefix.
  const std::vector<Case> cases = {
      {"401", std::make_exception_ptr(SyncStateClientError::httpStatus(401)),
       "upload: Authentication required. Please re-pair this device."},
      {"503", std::make_exception_ptr(SyncStateClientError::httpStatus(503)), "export: " + prefix},
      {"locked token", std::make_exception_ptr(SyncStateClientError::network(std::make_exception_ptr(
                           core::DomainError("AccessTokenProvider", -1, "Keychain locked; retry after unlock")))),
       "upload: Keychain locked; unlock to continue syncing."},
      {"network", std::make_exception_ptr(SyncStateClientError::network(std::make_exception_ptr(offline))), "same"},
      {"other network", std::make_exception_ptr(SyncStateClientError::network(std::make_exception_ptr(std::runtime_error("x")))),
       "export: " + prefix},
      {"revoked", std::make_exception_ptr(SyncStateClientError::api(payload(core::AppErrorCode::authDeviceRevoked, 403, {}))),
       "upload: Authentication required. Please re-pair this device."},
      {"api with detail",
       std::make_exception_ptr(SyncStateClientError::api(payload(core::AppErrorCode::commonInternal, 500, "the detail"))),
       "upload: the detail"},
      {"api without detail",
       std::make_exception_ptr(SyncStateClientError::api(payload(core::AppErrorCode::commonInternal, 500, {}))),
       "upload: the message"},
      {"not authenticated", std::make_exception_ptr(SyncStateClientError::notAuthenticated()),
       "upload: Authentication required. Please re-pair this device."},
      {"refresh failed", std::make_exception_ptr(SyncStateClientError::refreshFailed()),
       "upload: Couldn't refresh this Mac's sign-in. Try syncing again in a moment."},
      {"invalid response", std::make_exception_ptr(SyncStateClientError::invalidResponse()), "export: " + prefix},
      {"another error", std::make_exception_ptr(std::runtime_error("disk on fire")), "export: " + prefix + "disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::exception_ptr mapped = SyncExportCoordinator::mapBaselineFetchError(c.error);
    // Rethrowing is how the type behind the pointer is found. An error of a type not caught here
    // would leave the test and fail it.
    try {
      std::rethrow_exception(mapped);
    } catch (const SyncExportCoordinator::ExportError& e) {
      // Skips the 8 characters of "export: ". Only the start is compared, because most of these
      // cases do not spell out the description appended to the prefix. The next check makes sure
      // that an export error was expected in the first place.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.expected.substr(8))) << e.what();
      EXPECT_TRUE(c.expected.starts_with("export: "));
    } catch (const UploadError& e) {
      // Upload errors are compared in full, with the tag put in front so that an expected export
      // error cannot match.
      EXPECT_EQ("upload: " + e.errorDescription(), c.expected);
    } catch (const connect::HTTPError& e) {
      // A connection error must come back as itself, with its own type and code.
      EXPECT_EQ(c.expected, "same");
      EXPECT_EQ(e.code, offline.code);
    }
  }
}

}  // namespace
}  // namespace pandrel::syncrun
