// The controller's failure path: how a failed or cancelled run ends (the table is
// sync_run_failure_mapping.h).
#include <algorithm>
#include <limits>
#include <utility>

#include "core/raw_value_enum.h"
#include "sync/sync_run_controller.h"

namespace pandrel::syncrun {

namespace {

using journeys::SyncRunReport;

// The run report of a run that did not succeed: the summary's counts and times (zero), no payload,
// no record or part, the total time elapsed when known.
SyncRunReport unsuccessfulRunReport(SyncRunReport::Outcome outcome, SyncRunTrigger trigger,
                                    const std::optional<std::string>& traceId, std::optional<std::int64_t> elapsedMs,
                                    const engine::UploadSummary& summary) {
  // Clamps before the cast, since the counts are unsigned and the report's fields are signed:
  // 9223372036854775808 becomes 9223372036854775807 instead of a negative number.
  const auto capped = [](std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
  };
  SyncRunReport::Input input;
  input.platform = journeys::SyncFailurePlatform::macos;
  input.appBuild = currentAppBuild();
  input.osVersion = currentOSVersionString();
  input.trigger = std::string(pandrel::rawValue(trigger));
  input.outcome = outcome;
  input.mode = SyncRunReport::Mode::full;
  input.traceId = traceId;
  input.conversations = capped(summary.conversationsSent);
  input.messages = capped(summary.messagesSent);
  input.payloadBytes = 0;
  // A known elapsed time wins even when it is 0; the summary's total is used only when there is
  // none.
  input.totalMs = elapsedMs.value_or(capped(summary.totalMs));
  input.timings = SyncRunReport::Timings(capped(summary.addressbookMs), capped(summary.conversationsMs),
                                         capped(summary.messagesMs), capped(summary.serializationMs), 0,
                                         std::nullopt, std::nullopt);
  input.recordCount = 0;
  input.partCount = 0;
  return SyncRunReport(std::move(input));
}

}  // namespace

journeys::SyncFailureClassifier::Classification SyncRunController::classifyRunError(
    const std::exception_ptr& error) const {
  // The qualifier is needed: inside the member, the unqualified name finds the member itself and
  // hides the two-argument function in the namespace.
  return syncrun::classifyRunError(error, reporting_.apiBaseURL);
}

// Turns the error into a mapping and takes one of two ways out. A cancelled mapping ends in
// finishCancelledRun() and its follow-up is not looked at; any other goes through failRun(), with
// the follow-up handed over as a function because it must wait until the run is completed and
// recorded.
void SyncRunController::handleRunError(const std::exception_ptr& error, SyncRunTrigger trigger) {
  const RunFailureMapping mapping = mapRunError(error, reporting_.apiBaseURL);
  if (mapping.cancelled) {
    finishCancelledRun(trigger);
    return;
  }
  // Stays empty for FollowUp::none, which failRun() tests for before calling it.
  std::function<void(SyncRunController&)> then;
  switch (mapping.followUp) {
    case RunFailureMapping::FollowUp::none:
      break;
    case RunFailureMapping::FollowUp::reauthenticate:
      then = [text = mapping.text](SyncRunController& controller) { controller.requireReauthentication(text); };
      break;
    case RunFailureMapping::FollowUp::recheckFullDiskAccess:
      then = [](SyncRunController& controller) { controller.fullDiskAccessMonitor().refresh(); };
      break;
  }
  failRun(mapping.status, failureSummary(mapping.statusCode, mapping.text), trigger, mapping.classification, then);
}

// A bundle build in progress outranks the last recorded upload stage: with that stage at uploading
// and the build flag set, the answer is prepare, not upload. No recorded stage also gives prepare.
journeys::SyncFailureStage SyncRunController::failureStage() const {
  if (isBootstrapBuildInProgress_ || !lastUploadStageKind_) return journeys::SyncFailureStage::prepare;
  switch (*lastUploadStageKind_) {
    case SyncUploadStageKind::presigning:
    case SyncUploadStageKind::uploading:
      return journeys::SyncFailureStage::upload;
    case SyncUploadStageKind::committing:
      return journeys::SyncFailureStage::finalize;
  }
  // Reached only by a value outside the enumerators above. Without a default label, a compiler can
  // warn when a new stage is not handled.
  return journeys::SyncFailureStage::prepare;
}

// Takes trigger, stage, elapsed time and run id from the controller's members, not from arguments,
// so it has to be called while the run is still active.
void SyncRunController::reportFailure(const journeys::SyncFailureClassifier::Classification& classification) {
  journeys::SyncFailureReport::Input input;
  input.platform = journeys::SyncFailurePlatform::macos;
  input.appBuild = currentAppBuild();
  input.osVersion = currentOSVersionString();
  input.trigger = currentSyncTrigger_ ? std::string(pandrel::rawValue(*currentSyncTrigger_)) : "unknown";
  input.stage = failureStage();
  input.errorClass = classification.errorClass;
  input.errorDomain = classification.errorDomain;
  input.errorCode = classification.errorCode;
  input.hostClass = classification.hostClass;
  input.elapsedMs = elapsedMilliseconds();
  input.runId = activeSyncToken_;
  reporting_.failure(journeys::SyncFailureReport(std::move(input)));
}

void SyncRunController::failRun(std::string_view status, const engine::UploadSummary& summary, SyncRunTrigger trigger,
                                const journeys::SyncFailureClassifier::Classification& classification,
                                const std::function<void(SyncRunController&)>& then) {
  // The failure report reads the run's state, which the completion clears.
  reportFailure(classification);
  // Copied before completeSync(), because an idle controller has no elapsed time. Read afterwards,
  // a run that took 1500 ms would be reported with the summary's total instead.
  const std::optional<std::string> token = activeSyncToken_;
  const std::optional<std::int64_t> elapsed = elapsedMilliseconds();
  completeSync(status);
  recordFailure(summary, trigger, token);
  reporting_.run(unsuccessfulRunReport(journeys::SyncRunReport::Outcome::failure, trigger, token, elapsed, summary));
  // Runs last so that its effect stands: requireReauthentication() publishes its own message after
  // recordFailure() has set the last error.
  if (then) then(*this);
}

// The one text, or "Upload failed" when the summary has none, goes to both the log and the
// progress store. It is logged as private, while the trigger is public. The trace id is a
// parameter because the active token may already be cleared by now.
void SyncRunController::recordFailure(const engine::UploadSummary& summary, SyncRunTrigger trigger,
                                      std::optional<std::string> traceId) {
  const std::string text = summary.errorMessage.value_or("Upload failed");
  logger_.error("sync_upload_failed trigger=%{public}s error=%{private}s", pandrel::rawValue(trigger), text);
  progress_->setLastError(text);
  progress_->appendHistoryEntry(SyncHistoryEntry::Status::failure, trigger, summary, std::nullopt, std::move(traceId));
}

// Unlike failRun(), this sends no failure report, sets no error text and adds no history entry;
// only the run report tells of the cancellation. Token and elapsed time are again read before
// completion clears them. The summary supplies just counts and times, as the report builder does
// not read its message.
void SyncRunController::finishCancelledRun(SyncRunTrigger trigger) {
  const std::optional<std::string> token = activeSyncToken_;
  const std::optional<std::int64_t> elapsed = elapsedMilliseconds();
  const engine::UploadSummary summary = failureSummary(std::nullopt, "cancelled");
  completeSync("cancelled");
  reporting_.run(unsuccessfulRunReport(journeys::SyncRunReport::Outcome::cancelled, trigger, token, elapsed, summary));
}

// Forgetting the user makes later triggers stop as unauthenticated until updateCurrentUser() names
// one again.
void SyncRunController::requireReauthentication(std::string message) {
  currentUserId_.reset();
  // The run is complete already: this only republishes the idle state.
  completeSync("auth-failure");
  progress_->requireReauthentication(std::move(message));
}

}  // namespace pandrel::syncrun
