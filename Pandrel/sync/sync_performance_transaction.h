// The performance record of one sync run.
//
// SyncPerformanceTransaction measures a run twice over: as a crash-reporter transaction
// ("sync.bootstrap", operation "sync") with one child span per stage carrying numeric data, and as
// a journey operation whose steps go to the journey reporter. Each stage also leaves a "sync"
// breadcrumb when it starts and when it ends.
//
// It hands everything to a SyncPerformanceRecorder: the process's recorder writes to the crash
// reporter, addAPIResponseBreadcrumb() and OnboardingJourneyReporter; tests give one that keeps
// what it receives.
//
// Threads: one run's task calls it, one call at a time; it takes no lock.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crash/crash_reporter.h"
#include "core/raw_value_enum.h"
#include "journeys/journey_event_details.h"
#include "runtime/clock.h"

namespace pandrel::syncrun {

// Span data: text keys to unsigned numbers.
using SyncPerformanceData = std::map<std::string, std::uint64_t>;

// Where a transaction's measurements go.
class SyncPerformanceRecorder {
 public:
  // One span of the crash reporter's transaction (the transaction itself is the root span).
  class Span {
   public:
    virtual ~Span() = default;
    virtual std::string traceId() const = 0;
    virtual std::shared_ptr<Span> startChild(const std::string& operation) = 0;
    virtual void setData(const std::string& key, std::uint64_t value) = 0;
    virtual void setTag(const std::string& key, const std::string& value) = 0;
    // None: a plain finish.
    virtual void finish(std::optional<crash::SpanStatus> status) = 0;
  };

  virtual ~SyncPerformanceRecorder() = default;
  // A transaction not bound to the scope.
  virtual std::shared_ptr<Span> startTransaction(const std::string& name, const std::string& operation) = 0;
  // An info-level breadcrumb.
  virtual void addBreadcrumb(const std::string& category, const std::map<std::string, std::string>& data) = 0;
  // Journey entries, in order.
  virtual void recordJourney(std::vector<journeys::JourneyOperationHistory::Entry> entries) = 0;
  virtual runtime::Date now() const = 0;

  // The process's recorder: CrashReporter::shared(), addAPIResponseBreadcrumb(),
  // OnboardingJourneyReporter::record() and the system clock.
  static std::shared_ptr<SyncPerformanceRecorder> process();
};

class SyncPerformanceTransaction {
 public:
  enum class Stage { prepare, materializeInventory, uploadParts, finalize, persist };
  enum class FinishStatus { ok, cancelled, failed };

  // Starts the transaction and the journey operation ("operation_started").
  explicit SyncPerformanceTransaction(
      std::shared_ptr<SyncPerformanceRecorder> recorder = SyncPerformanceRecorder::process());
  SyncPerformanceTransaction(const SyncPerformanceTransaction&) = delete;
  SyncPerformanceTransaction& operator=(const SyncPerformanceTransaction&) = delete;

  // Ends the active stage as ok and starts `stage` with `data` on its span.
  void beginStage(Stage stage, const SyncPerformanceData& data = {});
  // Puts the entries on the active span; nothing without one.
  void setData(const SyncPerformanceData& data);
  // Ends the active stage, if any: ok records "operation_stage_completed" and finishes plainly;
  // another status finishes the span with it and records nothing in the journey.
  void finishActiveStage(crash::SpanStatus status);
  // Ends the active stage and the transaction; only the first call has an effect.
  void finish(FinishStatus status);
  // A tag on the root transaction.
  void setTag(const std::string& key, const std::string& value);

  const std::optional<Stage>& activeStage() const { return activeStage_; }
  bool isFinished() const { return isFinished_; }
  const journeys::JourneyOperationHistory& journeyHistory() const { return journeyHistory_; }

 private:
  std::shared_ptr<SyncPerformanceRecorder> recorder_;
  std::shared_ptr<SyncPerformanceRecorder::Span> transaction_;
  journeys::JourneyOperationHistory journeyHistory_;
  std::shared_ptr<SyncPerformanceRecorder::Span> activeSpan_;
  std::optional<Stage> activeStage_;
  bool isFinished_ = false;
};

// The span status and journey outcome of a finish status.
crash::SpanStatus spanStatus(SyncPerformanceTransaction::FinishStatus status);
journeys::JourneyOperationHistory::Outcome journeyOutcome(SyncPerformanceTransaction::FinishStatus status);

// cancelled for a task cancellation error or an error the sync failure classifier puts in class
// cancelled (against the API base URL); failed otherwise.
SyncPerformanceTransaction::FinishStatus finishStatus(const std::exception_ptr& error);

}  // namespace pandrel::syncrun

namespace pandrel {
PANDREL_RAW_VALUES(syncrun::SyncPerformanceTransaction::Stage, "SyncPerformanceTransaction.Stage", "prepare",
                   "materialize_inventory", "upload_parts", "finalize", "persist");
}  // namespace pandrel
