// How failed runs end: the mapping table as pure cases, then whole failures through the controller
// (a scripted body fails with an error), read back from the log, the store, and the reports the
// controller hands to its reporting.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/connect/http_client.h"
#include "runtime/continuation.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/serial_queue.h"
#include "sync/sync_export_coordinator.h"
#include "sync/sync_run_controller.h"
#include "sync/sync_run_failure_mapping.h"
#include "sync/sync_run_fixture_test_support.h"
#include "sync/sync_test_support.h"
#include "sync/upload_error.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::syncrun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using journeys::SyncFailureErrorClass;
using journeys::SyncFailureHostClass;
using journeys::SyncFailureStage;
using FollowUp = RunFailureMapping::FollowUp;

using testing::kAPI;

// Takes the error by its concrete type, because make_exception_ptr stores the static type of its
// argument. Passing a base class would slice the error, and the typed catches in the mapping would
// miss it.
template <typename E>
std::exception_ptr err(E e) {
  return std::make_exception_ptr(std::move(e));
}

// Runs each row through mapRunError() and compares every part of the mapping. The rows cover each
// upload error kind, both export errors, and two errors of other types that reach the general
// classifier.
TEST(RunFailureMapping, TheTable) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string status;
    // The code for the run's summary. It can differ from errorCode below: the local check has
    // status -1, which leaves this one empty while the classification keeps -1.
    std::optional<std::uint32_t> code;
    // An empty text means that the row does not check the wording.
    std::string text;
    FollowUp followUp;
    SyncFailureErrorClass errorClass;
    std::optional<std::string> domain;
    // Signed, since it also holds values such as -1 and -1004.
    std::optional<std::int64_t> errorCode;
    std::optional<SyncFailureHostClass> host;
  };
  // Takes the place of the server's own message in the 410 row: the error is built with "Request
  // has expired", but the user reads this advice.
  const std::string expired = "A sync upload link expired. Try again to create fresh upload links.";
  const std::vector<Case> cases = {
      {"full sync required", err(UploadError::fullSyncRequired("Bootstrap snapshot is no longer active")),
       "full-sync-required", 422, "Bootstrap snapshot is no longer active", FollowUp::none,
       SyncFailureErrorClass::fullSyncRequired, "HTTP", 422, SyncFailureHostClass::api},
      {"503 without message", err(UploadError::httpError(503)), "http-error", 503, "HTTP 503", FollowUp::none,
       SyncFailureErrorClass::http5xx, "HTTP", 503, SyncFailureHostClass::unknown},
      {"503 with message", err(UploadError::httpError(503, "Slow down")), "http-error", 503, "Slow down",
       FollowUp::none, SyncFailureErrorClass::http5xx, "HTTP", 503, SyncFailureHostClass::unknown},
      {"410 expired link", err(UploadError::httpError(410, "Request has expired")), "http-error", 410, expired,
       FollowUp::none, SyncFailureErrorClass::http4xx, "HTTP", 410, SyncFailureHostClass::unknown},
      {"local check", err(UploadError::httpError(-1, "Missing presigned responses for parts 3,7")), "http-error",
       std::nullopt, "Missing presigned responses for parts 3,7", FollowUp::none, SyncFailureErrorClass::unknown,
       "HTTP", -1, std::nullopt},
      {"api 401 with text", err(UploadError::httpError(401, "token expired")), "auth-failure", 401, "token expired",
       FollowUp::reauthenticate, SyncFailureErrorClass::http4xx, "HTTP", 401, SyncFailureHostClass::unknown},
      {"api 401 empty", err(UploadError::httpError(401, "")), "auth-failure", 401, "HTTP 401",
       FollowUp::reauthenticate, SyncFailureErrorClass::http4xx, "HTTP", 401, SyncFailureHostClass::unknown},
      {"storage 401", err(UploadError::storageHTTPError(401, "Unauthorized", "http://127.0.0.1:9")), "http-error",
       401, "Unauthorized", FollowUp::none, SyncFailureErrorClass::http4xx, "HTTP", 401,
       SyncFailureHostClass::unknown},
      {"storage 403", err(UploadError::storageHTTPError(403, std::nullopt, "http://127.0.0.1:9")), "http-error", 403,
       "HTTP 403", FollowUp::none, SyncFailureErrorClass::http4xx, "HTTP", 403, SyncFailureHostClass::unknown},
      {"keychain locked", err(UploadError::keychainLocked()), "keychain-locked", std::nullopt,
       "Keychain locked. Unlock to resume syncing.", FollowUp::none, SyncFailureErrorClass::keychainLocked,
       std::nullopt, std::nullopt, std::nullopt},
      {"keychain locked, export's text", err(UploadError::keychainLocked("Keychain locked; unlock to continue syncing.")),
       "keychain-locked", std::nullopt, "Keychain locked; unlock to continue syncing.", FollowUp::none,
       SyncFailureErrorClass::keychainLocked, std::nullopt, std::nullopt, std::nullopt},
      {"upload in progress", err(UploadError::uploadInProgress("Upload already running")), "upload-in-progress", 409,
       "Upload already running", FollowUp::none, SyncFailureErrorClass::uploadInProgress, "HTTP", 409,
       SyncFailureHostClass::api},
      {"authentication required", err(UploadError::authenticationRequired()), "auth-failure", 401,
       "Authentication required. Please re-pair this device.", FollowUp::reauthenticate, SyncFailureErrorClass::auth,
       "HTTP", 401, SyncFailureHostClass::api},
      {"token refresh failed", err(UploadError::accessTokenRefreshFailed()), "token-refresh-failed", std::nullopt,
       "Couldn't refresh this Mac's sign-in. Try syncing again in a moment.", FollowUp::none,
       SyncFailureErrorClass::auth, "AccessTokenProvider", std::nullopt, SyncFailureHostClass::api},
      {"export failed", err(SyncExportCoordinator::ExportError::exportFailed("Failed to prepare sync bootstrap bundle")),
       "export-error", std::nullopt, "Failed to prepare sync bootstrap bundle", FollowUp::recheckFullDiskAccess,
       SyncFailureErrorClass::exportError, std::nullopt, std::nullopt, std::nullopt},
      {"invalid payload", err(SyncExportCoordinator::ExportError::invalidPayload("Bootstrap record count exceeds platform limits")),
       "export-error", std::nullopt, "Bootstrap record count exceeds platform limits", FollowUp::recheckFullDiskAccess,
       SyncFailureErrorClass::exportError, std::nullopt, std::nullopt, std::nullopt},
      {"anything else", err(std::runtime_error("disk on fire")), "error", std::nullopt, "disk on fire",
       FollowUp::none, SyncFailureErrorClass::unknown, "std.runtime_error", 1, std::nullopt},
      {"connection refused at the API", err(connect::HTTPError(connect::HTTPError::Code::cannotConnectToHost,
                                                                "refused", std::string(kAPI) + "/x")),
       "error", std::nullopt, "", FollowUp::none, SyncFailureErrorClass::networkOffline, "NSURLErrorDomain", -1004,
       SyncFailureHostClass::api},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; the checks below are EXPECTs, so the remaining rows
    // still run after a mismatch.
    SCOPED_TRACE(c.name);
    // The base URL matters only to the last rows, which are neither upload nor export errors. The
    // refused connection was made to kAPI + "/x", so its host class is api, while the plain HTTP
    // rows never look at the URL and stay unknown.
    const RunFailureMapping m = mapRunError(c.error, kAPI);
    EXPECT_FALSE(m.cancelled);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.statusCode, c.code);
    // Only the refused connection leaves its text open, as its wording comes from the error bridge
    // rather than from the table.
    if (!c.text.empty()) {
      EXPECT_EQ(m.text, c.text);
    }
    EXPECT_EQ(m.followUp, c.followUp);
    EXPECT_EQ(m.classification.errorClass, c.errorClass);
    EXPECT_EQ(m.classification.errorDomain, c.domain);
    EXPECT_EQ(m.classification.errorCode, c.errorCode);
    EXPECT_EQ(m.classification.hostClass, c.host);
  }
}

// Covers both ways a cancellation is found: the first error is caught by its type at the top of
// mapRunError(), the second only after classification gives it the class cancelled. Both must end
// with the same flag and status word.
TEST(RunFailureMapping, CancellationsAreNotFailures) {
  for (const std::exception_ptr& error :
       {err(runtime::CancellationError()), err(connect::HTTPError(connect::HTTPError::Code::cancelled, "stop"))}) {
    const RunFailureMapping m = mapRunError(error, kAPI);
    EXPECT_TRUE(m.cancelled);
    EXPECT_EQ(m.status, "cancelled");
  }
}

TEST(RunFailureMapping, FailureSummaryIsAllZeroesWithTheText) {
  const engine::UploadSummary s = failureSummary(503, "HTTP 503");
  // Starts from a default summary and sets just the code and the text, so the comparison fails if
  // failureSummary() changes another compared field. Success is not set here either, which means
  // its default has to be false.
  engine::UploadSummary expected;
  expected.statusCode = 503;
  expected.errorMessage = "HTTP 503";
  EXPECT_EQ(s, expected);
}

// ---- Through the controller ----

// A controller whose body runs `prepare` on the queue (to set the stage fields), advances the clock
// by 1.5 s and fails with `error`.
class RunFailureTest : public testing::SyncRunFixture {
 protected:
  std::shared_ptr<SyncRunController> makeController(std::exception_ptr error,
                                                    std::function<void(SyncRunController&)> prepare = {}) {
    // The error and the preparation are captured by value, because the body runs after this
    // function has returned and its parameters are gone.
    return makeControllerWithBody([this, error, prepare](SyncRunController& controller,
                                                         const SyncExecutionContext& context) {
      if (prepare) controller.performIfCurrent(context, prepare);
      // An empty job run synchronously waits for the work queued before it. The stage fields are
      // therefore set before the clock moves and before the error is handled.
      controller.queue().sync([] {});
      // The clock is virtual, so this takes no real time and makes the elapsed time exactly 1500
      // ms in each log line and report.
      clock_->advance(1500ms);
      // The trigger is copied into the job, so the job does not depend on the context reference,
      // which belongs to the body's call.
      controller.performIfCurrent(context, [error, trigger = context.trigger](SyncRunController& c) {
        c.handleRunError(error, trigger);
      });
      // Says only that the body has ended. The failure's effects may still be waiting on the run
      // queue or the main queue, so a test has to drain both before it reads the store or the
      // reports.
      finished_.set(true);
    });
  }
};

// Follows one ordinary failure from end to end. The trace id that run() reads from the start line
// must come back in the completion line, the history row and both reports, which ties them all to
// the same run.
TEST_F(RunFailureTest, AnHTTPFailureReportsInOrderAndKeepsTheUser) {
  const auto controller = makeController(err(UploadError::httpError(503)));
  const std::string trace = run(*controller);

  // The comparison is on the whole list, so the order counts: the completion line comes before the
  // error line. The error's text is masked in the log, while the store below shows it in full.
  EXPECT_EQ(log_.lines("sync-session"),
            (std::vector<std::string>{"notice sync_run_started trace_id=" + trace + " trigger=manual",
                                      "notice sync_run_completed trace_id=" + trace +
                                          " status=http-error trigger=manual elapsed_ms=1500",
                                      "error sync_upload_failed trigger=manual error=<private>"}));
  SyncProgressStore& store = controller->progress();
  // The error has no message, so the store shows the status in its place.
  EXPECT_EQ(store.lastError().get(), "HTTP 503");
  EXPECT_FALSE(store.isSyncing().get());
  EXPECT_FALSE(store.requiresReauthentication().get());
  const std::vector<SyncHistoryEntry> history = store.syncHistory().get();
  // An ASSERT, because front() on an empty history would be undefined.
  ASSERT_EQ(history.size(), 1u);
  const SyncHistoryEntry& row = history.front();
  EXPECT_EQ(row.status, SyncHistoryEntry::Status::failure);
  EXPECT_EQ(row.errorMessage, "HTTP 503");
  EXPECT_EQ(row.traceId, trace);

  // The failure report goes out before the run report. The ASSERT also protects the two front()
  // calls that follow.
  ASSERT_EQ(reports_.order, (std::vector<std::string>{"failure", "run"}));
  const journeys::SyncFailureReport& failure = reports_.failures.front();
  // This run sets neither the build flag nor an upload stage, and a failure with nothing recorded
  // counts as prepare.
  EXPECT_EQ(failure.stage(), SyncFailureStage::prepare);
  EXPECT_EQ(failure.errorClass(), SyncFailureErrorClass::http5xx);
  EXPECT_EQ(failure.errorCode(), 503);
  EXPECT_EQ(failure.trigger(), "manual");
  EXPECT_EQ(failure.runId(), trace);
  EXPECT_EQ(failure.elapsedMs(), 1500);
  const journeys::SyncRunReport& report = reports_.runs.front();
  EXPECT_EQ(report.outcome(), journeys::SyncRunReport::Outcome::failure);
  EXPECT_EQ(report.traceId(), trace);
  EXPECT_EQ(report.totalMs(), 1500);
  // The run failed before it recorded any work, so the counts are zero, while the bundle build
  // time below is absent rather than zero.
  EXPECT_EQ(report.recordCount(), 0);
  EXPECT_EQ(report.partCount(), 0);
  EXPECT_EQ(report.timings().bundleBuildMs(), std::nullopt);

  // The user stays: the next trigger runs.
  EXPECT_EQ(controller->queue().sync([&] { return controller->currentUserId(); }), "user-1");
}

// Takes five failures through the controller and checks what is left of the sign-in. The pair to
// compare is the API's 401 with the storage host's 401: the same number, but only the first
// forgets the user. The failed token refresh is also an authentication class, yet it keeps the
// user.
TEST_F(RunFailureTest, AuthenticationFailuresForgetTheUserButAStorageRefusalDoesNot) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string status;
    std::optional<std::string> text;
    // Drives three checks at once: the store asks for a new sign-in, the history is empty, and the
    // controller has no current user. When false, all three are the other way round.
    bool forgotten;
  };
  const std::vector<Case> cases = {
      {"authentication required", err(UploadError::authenticationRequired()), "auth-failure",
       "Authentication required. Please re-pair this device.", true},
      {"api 401", err(UploadError::httpError(401)), "auth-failure", "HTTP 401", true},
      {"storage 401", err(UploadError::storageHTTPError(401, "Unauthorized", "http://127.0.0.1:9")), "http-error",
       "Unauthorized", false},
      {"storage 403", err(UploadError::storageHTTPError(403, "AccessDenied", "http://127.0.0.1:9")), "http-error",
       "AccessDenied", false},
      {"token refresh failed", err(UploadError::accessTokenRefreshFailed()), "token-refresh-failed",
       "Couldn't refresh this Mac's sign-in. Try syncing again in a moment.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The signal is set once per run, and the rows share one fixture, so each pass needs a fresh
    // one. It has to be replaced before the controller is triggered, or the wait in run() could
    // see the previous row's signal.
    finished_ = runtime::OneShot<bool>();
    const auto controller = makeController(c.error);
    const std::string trace = run(*controller);
    // run() clears the log before it triggers, so exactly one completion line is expected,
    // although earlier rows used the same log.
    EXPECT_EQ(log_.linesStartingWith("sync-session", "sync_run_completed"),
              std::vector<std::string>{"notice sync_run_completed trace_id=" + trace + " status=" + c.status +
                                       " trigger=manual elapsed_ms=1500"});
    SyncProgressStore& store = controller->progress();
    // The text must be there in the forgotten rows too: asking for a new sign-in does not wipe the
    // last error.
    EXPECT_EQ(store.lastError().get(), c.text);
    EXPECT_EQ(store.requiresReauthentication().get(), c.forgotten);
    // Re-authentication empties the history it had just filled.
    EXPECT_EQ(store.syncHistory().get().size(), c.forgotten ? 0u : 1u);
    // The user is read on the controller's own queue, in line with the work that may have changed
    // it.
    EXPECT_EQ(controller->queue().sync([&] { return controller->currentUserId().has_value(); }), !c.forgotten);
  }
}

// Shows how the failure report's stage is chosen. The build flag outweighs the upload stage:
// presigning counts as prepare while the engine is building and as upload once it is not. With the
// flag off, uploading also gives upload, committing gives finalize, and no stage at all gives
// prepare.
TEST_F(RunFailureTest, TheStageFollowsTheBuildFlagAndTheLastUploadStage) {
  struct Case {
    const char* name;
    bool building;
    // The last upload stage seen before the failure; empty when the run never reached one.
    std::optional<SyncUploadStageKind> kind;
    SyncFailureStage stage;
  };
  const std::vector<Case> cases = {
      {"nothing yet", false, std::nullopt, SyncFailureStage::prepare},
      {"engine building", true, SyncUploadStageKind::presigning, SyncFailureStage::prepare},
      {"checking sync state", false, SyncUploadStageKind::presigning, SyncFailureStage::upload},
      {"uploading", false, SyncUploadStageKind::uploading, SyncFailureStage::upload},
      {"committing", false, SyncUploadStageKind::committing, SyncFailureStage::finalize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    finished_ = runtime::OneShot<bool>();
    // The reports live as long as the fixture, and run() clears only the log. Without this the
    // size check below would count the failures of earlier rows, and front() would return the
    // first row's report.
    reports_.failures.clear();
    // Runs on the controller's queue before the error is handled, so the failure sees these two
    // values as if the run itself had left them.
    const auto controller = makeController(err(UploadError::httpError(500)), [c](SyncRunController& controller) {
      controller.setBootstrapBuildInProgress(c.building);
      controller.setLastUploadStageKind(c.kind);
    });
    run(*controller);
    ASSERT_EQ(reports_.failures.size(), 1u);
    EXPECT_EQ(reports_.failures.front().stage(), c.stage);
  }
}

// A cancelled run still logs its completion and sends a run report, but leaves no failure report,
// no last error and no history row. The onboarding trigger also shows that the log carries the
// trigger given, not a fixed word.
TEST_F(RunFailureTest, ACancellationSendsOnlyACancelledRunReport) {
  const auto controller = makeController(err(runtime::CancellationError()));
  const std::string trace = run(*controller, SyncRunTrigger::onboarding);
  EXPECT_EQ(log_.lines("sync-session"),
            (std::vector<std::string>{"notice sync_run_started trace_id=" + trace + " trigger=onboarding",
                                      "notice sync_run_completed trace_id=" + trace +
                                          " status=cancelled trigger=onboarding elapsed_ms=1500"}));
  // Comparing the whole order list proves that neither a failure report nor an analytics event was
  // sent.
  EXPECT_EQ(reports_.order, std::vector<std::string>{"run"});
  EXPECT_EQ(reports_.runs.front().outcome(), journeys::SyncRunReport::Outcome::cancelled);
  EXPECT_EQ(reports_.runs.front().traceId(), trace);
  EXPECT_EQ(controller->progress().lastError().get(), std::nullopt);
  EXPECT_TRUE(controller->progress().syncHistory().get().empty());
}

}  // namespace
}  // namespace pandrel::syncrun

namespace pandrel::syncrun {
namespace {

// Checks that an export failure leads to a new Full Disk Access probe. It goes through the steps
// of run() by hand, because run() ends by draining the probe queue, and the probe would be gone
// before it could be counted.
TEST_F(RunFailureTest, AnExportFailureRechecksFullDiskAccess) {
  const auto controller =
      makeController(err(SyncExportCoordinator::ExportError::exportFailed("Failed to prepare sync bootstrap bundle")));
  log_.clear();
  controller->trigger(SyncRunTrigger::manual);
  finished_.wait();
  // Waits for the failure handling that the body queued. Only after that does the main queue hold
  // its effects, so the order of these two drains matters.
  controller->queue().sync([] {});
  main_->runUntilIdle();
  // The probe from the monitor's setup was already run while the controller was being made, so the
  // one left waiting belongs to this failure. The fixture's destructor runs it at the end.
  EXPECT_EQ(probes_->readyCount(), 1u);  // the re-check's probe
  EXPECT_EQ(controller->progress().lastError().get(), "Failed to prepare sync bootstrap bundle");
  EXPECT_EQ(reports_.failures.front().errorClass(), SyncFailureErrorClass::exportError);
}

}  // namespace
}  // namespace pandrel::syncrun
