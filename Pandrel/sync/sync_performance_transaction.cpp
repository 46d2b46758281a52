/*
 * Turns the start, stage changes and end of one sync run into ordered calls on a recorder, and
 * adapts the crash reporter to that recorder's interface. The root span opens first, because the
 * journey history is built with its trace id, which ties the two records together. The active span
 * and active stage are set and cleared together, and code that needs a stage returns early without
 * one. Ending the run closes the stage, then the journey, then the root span. The free functions
 * translate a finish status for each of the two records.
 */
#include "sync/sync_performance_transaction.h"

#include "core/server_configuration.h"
#include "crash_reporting.h"
#include "journeys/journey_reporter.h"
#include "journeys/sync_failure_report.h"

namespace pandrel::syncrun {

namespace {

using Entry = journeys::JourneyOperationHistory::Entry;
using JourneyStage = journeys::JourneyEventDetails::Stage;

// The journey stage of the same raw value.
JourneyStage journeyStage(SyncPerformanceTransaction::Stage stage) {
  // The two enums are matched by raw text, so uploadParts passes as "upload_parts". The result is
  // dereferenced without a test, so a stage added to one enum needs a counterpart with the same
  // text in the other.
  return *fromRawValue<JourneyStage>(pandrel::rawValue(stage));
}

journeys::JourneyEventDetails stageDetails(SyncPerformanceTransaction::Stage stage) {
  return journeys::JourneyEventDetails(journeyStage(stage));
}

class CrashReporterSpan final : public SyncPerformanceRecorder::Span {
 public:
  explicit CrashReporterSpan(std::shared_ptr<crash::CrashSpan> span) : span_(std::move(span)) {}
  std::string traceId() const override { return span_->traceId(); }
  std::shared_ptr<Span> startChild(const std::string& operation) override {
    return std::make_shared<CrashReporterSpan>(span_->startChild(operation));
  }
  void setData(const std::string& key, std::uint64_t value) override { span_->setData(key, value); }
  void setTag(const std::string& key, const std::string& value) override { span_->setTag(key, value); }
  void finish(std::optional<crash::SpanStatus> status) override {
    // The absence of a status is passed on as such; ok is not chosen here.
    if (status) {
      span_->finish(*status);
    } else {
      span_->finish();
    }
  }

 private:
  std::shared_ptr<crash::CrashSpan> span_;
};

class ProcessRecorder final : public SyncPerformanceRecorder {
 public:
  std::shared_ptr<Span> startTransaction(const std::string& name, const std::string& operation) override {
    return std::make_shared<CrashReporterSpan>(crash::CrashReporter::shared().startTransaction(name, operation));
  }
  void addBreadcrumb(const std::string& category, const std::map<std::string, std::string>& data) override {
    CrashBreadcrumbFilter::Data values;
    for (const auto& [key, value] : data) values[key] = value;
    shell::addAPIResponseBreadcrumb(category, values);
  }
  void recordJourney(std::vector<Entry> entries) override {
    journeys::OnboardingJourneyReporter::record(std::move(entries));
  }
  runtime::Date now() const override { return clock_->date(); }

 private:
  std::shared_ptr<runtime::Clock> clock_ = runtime::Clock::system();
};

}  // namespace

std::shared_ptr<SyncPerformanceRecorder> SyncPerformanceRecorder::process() {
  // Built on the first call and shared by later ones; the language runs this initialisation once
  // even when threads race to it.
  static const auto recorder = std::make_shared<ProcessRecorder>();
  return recorder;
}

crash::SpanStatus spanStatus(SyncPerformanceTransaction::FinishStatus status) {
  switch (status) {
    case SyncPerformanceTransaction::FinishStatus::ok:
      return crash::SpanStatus::ok;
    case SyncPerformanceTransaction::FinishStatus::cancelled:
      return crash::SpanStatus::cancelled;
    case SyncPerformanceTransaction::FinishStatus::failed:
      // failed leaves the switch for the return below, which also gives a value outside the enum a
      // defined result.
      break;
  }
  return crash::SpanStatus::internalError;
}

journeys::JourneyOperationHistory::Outcome journeyOutcome(SyncPerformanceTransaction::FinishStatus status) {
  using Outcome = journeys::JourneyOperationHistory::Outcome;
  switch (status) {
    case SyncPerformanceTransaction::FinishStatus::ok:
      return Outcome::completed;
    case SyncPerformanceTransaction::FinishStatus::cancelled:
      return Outcome::cancelled;
    case SyncPerformanceTransaction::FinishStatus::failed:
      break;
  }
  return Outcome::failed;
}

SyncPerformanceTransaction::FinishStatus finishStatus(const std::exception_ptr& error) {
  // The classifier puts the task cancellation error in class cancelled first of all.
  const auto classification = journeys::SyncFailureClassifier::classify(error, core::ServerConfiguration::baseURL());
  // Classes other than cancelled count as failed, so this never yields ok: a run that ended well
  // has to pass ok itself.
  return classification.errorClass == journeys::SyncFailureErrorClass::cancelled
             ? SyncPerformanceTransaction::FinishStatus::cancelled
             : SyncPerformanceTransaction::FinishStatus::failed;
}

// Members are initialised in the order the class declares them, whatever the order here. Declaring
// journeyHistory_ before transaction_ would read the trace id through a span pointer that is not
// set yet. The recorder must not be null, as it is used at once.
SyncPerformanceTransaction::SyncPerformanceTransaction(std::shared_ptr<SyncPerformanceRecorder> recorder)
    : recorder_(std::move(recorder)),
      transaction_(recorder_->startTransaction("sync.bootstrap", "sync")),
      journeyHistory_(true, recorder_->now(), transaction_->traceId()) {
  // Reuses the history's own start time, so the entry and the history cannot disagree as two clock
  // readings could.
  recorder_->recordJourney(journeyHistory_.record("operation_started", journeyHistory_.startedAt()));
}

void SyncPerformanceTransaction::beginStage(Stage stage, const SyncPerformanceData& data) {
  // Must come first: only one stage is held, so the old span would otherwise be replaced without
  // being finished.
  finishActiveStage(crash::SpanStatus::ok);
  auto span = transaction_->startChild(std::string(pandrel::rawValue(stage)));
  for (const auto& [key, value] : data) span->setData(key, value);
  activeSpan_ = std::move(span);
  activeStage_ = stage;
  recorder_->recordJourney(journeyHistory_.record("operation_stage_started", recorder_->now(), stageDetails(stage)));
  recorder_->addBreadcrumb("sync", {{"stage", std::string(pandrel::rawValue(stage))}, {"state", "start"}});
}

void SyncPerformanceTransaction::setData(const SyncPerformanceData& data) {
  if (!activeSpan_) return;
  for (const auto& [key, value] : data) activeSpan_->setData(key, value);
}

void SyncPerformanceTransaction::finishActiveStage(crash::SpanStatus status) {
  if (!activeSpan_ || !activeStage_) return;
  const Stage stage = *activeStage_;
  if (status == crash::SpanStatus::ok) {
    recorder_->recordJourney(
        journeyHistory_.record("operation_stage_completed", recorder_->now(), stageDetails(stage)));
    activeSpan_->finish(std::nullopt);
  } else {
    activeSpan_->finish(status);
  }
  // The same text is left for every status, so a breadcrumb alone does not tell a failed stage
  // from a completed one.
  recorder_->addBreadcrumb("sync", {{"stage", std::string(pandrel::rawValue(stage))}, {"state", "end"}});
  activeSpan_.reset();
  activeStage_.reset();
}

void SyncPerformanceTransaction::finish(FinishStatus status) {
  if (isFinished_) return;
  // Saved before finishActiveStage() clears it, because the closing journey entry names the stage
  // the run ended in. It is nullopt when no stage is active.
  const std::optional<Stage> stage = activeStage_;
  finishActiveStage(spanStatus(status));
  recorder_->recordJourney(journeyHistory_.finish(
      journeyOutcome(status), recorder_->now(),
      stage ? std::optional<JourneyStage>(journeyStage(*stage)) : std::nullopt));
  transaction_->finish(spanStatus(status));
  isFinished_ = true;
}

void SyncPerformanceTransaction::setTag(const std::string& key, const std::string& value) {
  transaction_->setTag(key, value);
}

}  // namespace pandrel::syncrun
