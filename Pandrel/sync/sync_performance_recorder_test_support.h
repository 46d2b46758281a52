// A performance recorder for tests: keeps the spans it was asked for, the breadcrumbs as
// "<category> <stage> <state>" and the journey entries, under one lock (the export's engine build
// and the upload report from other threads).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync/sync_performance_transaction.h"

namespace pandrel::syncrun::testing {

struct RecordedSpan final : SyncPerformanceRecorder::Span {
  std::string name;  // transactions only
  std::string operation;
  std::string trace;
  SyncPerformanceData data;
  std::map<std::string, std::string> tags;
  std::vector<std::optional<crash::SpanStatus>> finishes;
  std::vector<std::shared_ptr<RecordedSpan>>* all = nullptr;

  std::string traceId() const override { return trace; }
  std::shared_ptr<Span> startChild(const std::string& childOperation) override {
    auto child = std::make_shared<RecordedSpan>();
    child->operation = childOperation;
    child->trace = trace;
    child->all = all;
    all->push_back(child);
    return child;
  }
  void setData(const std::string& key, std::uint64_t value) override { data[key] = value; }
  void setTag(const std::string& key, const std::string& value) override { tags[key] = value; }
  void finish(std::optional<crash::SpanStatus> status) override { finishes.push_back(status); }
};

class RecordingPerformanceRecorder final : public SyncPerformanceRecorder {
 public:
  std::vector<std::shared_ptr<RecordedSpan>> spans;  // [0] the transaction, then children in start order
  std::vector<std::string> breadcrumbs;
  std::vector<journeys::JourneyOperationHistory::Entry> journey;
  runtime::Date date = runtime::Date(std::chrono::seconds(1'700'000'000));

  std::shared_ptr<Span> startTransaction(const std::string& name, const std::string& operation) override {
    auto span = std::make_shared<RecordedSpan>();
    span->name = name;
    span->operation = operation;
    span->trace = "0123456789abcdef0123456789abcdef";
    span->all = &spans;
    spans.push_back(span);
    return span;
  }
  void addBreadcrumb(const std::string& category, const std::map<std::string, std::string>& data) override {
    std::lock_guard lock(mutex_);
    breadcrumbs.push_back(category + " " + data.at("stage") + " " + data.at("state"));
  }
  void recordJourney(std::vector<journeys::JourneyOperationHistory::Entry> entries) override {
    std::lock_guard lock(mutex_);
    journey.insert(journey.end(), entries.begin(), entries.end());
  }
  runtime::Date now() const override { return date; }

  std::vector<std::string> journeyNames() const {
    std::vector<std::string> names;
    for (const auto& entry : journey) names.push_back(entry.name);
    return names;
  }
  // The first span whose operation is `operation`; null when none.
  std::shared_ptr<RecordedSpan> span(const std::string& operation) const {
    for (const auto& span : spans) {
      if (span->operation == operation) return span;
    }
    return nullptr;
  }

 private:
  std::mutex mutex_;
};

}  // namespace pandrel::syncrun::testing
