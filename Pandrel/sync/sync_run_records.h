// The small values that describe one sync run and the progress of its snapshot upload: what started
// the run, the upload stage shown to the user, byte and timing figures of the upload, the rows of the
// in-memory sync history, the result of a successful upload, and the change markers in which the
// upload progress publisher hands progress to the sync progress store. All are plain values: copied,
// never shared, never written to disk or sent anywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/raw_value_enum.h"
#include "engine/records.h"
#include "runtime/clock.h"
#include "sync/chunk_progress.h"

namespace pandrel::syncrun {

using sync::ChunkProgress;

// What started a run. The raw value is the word log lines and run reports carry.
enum class SyncRunTrigger { onboarding, manual };

// The phase of the upload shown to the user.
enum class SyncUploadStageKind {
  presigning,  // before parts move: checking sync state, building the bundle, presigning
  uploading,   // parts are being sent
  committing,  // the snapshot is being finalized
};

}  // namespace pandrel::syncrun

template <>
struct pandrel::RawValueTable<pandrel::syncrun::SyncRunTrigger> {
  static constexpr std::string_view typeName = "SyncRunTrigger";
  static constexpr std::array<std::string_view, 2> values = {"onboarding", "manual"};
};
template <>
struct pandrel::RawValueTable<pandrel::syncrun::SyncUploadStageKind> {
  static constexpr std::string_view typeName = "SyncUploadStageKind";
  static constexpr std::array<std::string_view, 3> values = {"presigning", "uploading", "committing"};
};

namespace pandrel::syncrun {

// One stage as shown to the user.
struct SyncUploadStage {
  SyncUploadStageKind kind = SyncUploadStageKind::presigning;
  std::int64_t sequence = 0;     // zero-based step (part) the stage refers to
  std::int64_t totalChunks = 0;  // steps (parts) in this stage
  std::optional<std::string> label;  // overrides the generated text when present and not empty

  // The label when present and not empty; else "Preparing sync", "Finalizing sync", or
  // "Uploading part <sequence + 1>/<max(totalChunks, 1)>" (the sequence is not clamped to the total).
  // Producers keep `sequence` below the largest 64-bit value.
  std::string displayLabel() const;

  friend bool operator==(const SyncUploadStage&, const SyncUploadStage&) = default;
};

// The bytes of one part have been sent.
struct SyncUploadByteProgress {
  std::int64_t sequence = 0;    // the part's sequence
  std::int64_t bytesSent = 0;   // bytes sent for the part
  std::int64_t totalBytes = 0;  // the part's size
  friend bool operator==(const SyncUploadByteProgress&, const SyncUploadByteProgress&) = default;
};

// The plan of an upload as it starts (reported once by the upload; no equality).
struct SyncUploadPlanSnapshot {
  std::int64_t committedChunks = 0;           // parts already on the server
  std::int64_t totalChunks = 0;               // parts in all
  std::int64_t totalCiphertextBytes = 0;      // sealed bytes of all parts
  std::int64_t committedCiphertextBytes = 0;  // sealed bytes already on the server
};

// The upload figures the screens show. Equality is field by field; a NaN duration equals nothing, so
// a snapshot holding one never equals another (screens then never skip it as a repeat).
struct SyncUploadTelemetrySnapshot {
  std::int64_t totalBytes = 0;
  std::int64_t uploadedBytes = 0;  // never above totalBytes
  std::optional<runtime::Date> startedAt;
  std::optional<double> lastChunkDuration;  // seconds the last timed part took
  std::int64_t lastChunkBytes = 0;          // size of that part (0 until one was timed)
  friend bool operator==(const SyncUploadTelemetrySnapshot&, const SyncUploadTelemetrySnapshot&) = default;
};

// Per-stage timings of the engine's work, in milliseconds.
struct SyncHistoryTimingDiagnostics {
  std::uint64_t addressbookMs = 0;
  std::uint64_t conversationsMs = 0;
  std::uint64_t messagesMs = 0;
  std::uint64_t serializationMs = 0;
  std::uint64_t uploadMs = 0;
  std::uint64_t totalMs = 0;
  friend bool operator==(const SyncHistoryTimingDiagnostics&, const SyncHistoryTimingDiagnostics&) = default;
};

// Figures of the snapshot bundle and its upload.
struct SyncHistoryBootstrapDiagnostics {
  std::int64_t totalRecordCount = 0;
  std::int64_t uploadedPageCount = 0;
  std::uint64_t snapshotRecordCount = 0;
  std::uint64_t rawPayloadBytes = 0;
  std::uint64_t uploadPayloadBytes = 0;
  std::uint64_t bundleBuildMs = 0;
  std::uint64_t uploadMs = 0;
  friend bool operator==(const SyncHistoryBootstrapDiagnostics&, const SyncHistoryBootstrapDiagnostics&) = default;
};

// One row of the sync history (the store fills it from an UploadSummary).
struct SyncHistoryEntry {
  enum class Status { success, failure };

  runtime::Date timestamp;
  Status status = Status::success;
  SyncRunTrigger trigger = SyncRunTrigger::manual;
  std::uint32_t conversations = 0;
  std::uint32_t messages = 0;
  std::uint64_t payloadBytes = 0;
  std::int64_t durationMs = 0;
  std::optional<std::string> errorMessage;
  std::optional<SyncHistoryTimingDiagnostics> timingDiagnostics;
  std::optional<SyncHistoryBootstrapDiagnostics> bootstrapDiagnostics;
  std::optional<std::string> traceId;
  friend bool operator==(const SyncHistoryEntry&, const SyncHistoryEntry&) = default;
};

// Hashes over every field in declaration order (engine::RecordHasher's mixing).
std::size_t hashValue(const SyncHistoryTimingDiagnostics& value);
std::size_t hashValue(const SyncHistoryBootstrapDiagnostics& value);
std::size_t hashValue(const SyncHistoryEntry& value);

// What a successful upload hands back to the run.
struct SyncUploadExecutionResult {
  engine::UploadSummary summary;
  runtime::Date syncedAt;
  std::int64_t totalRecordCount = 0;
  std::int64_t uploadedPageCount = 0;
  SyncHistoryBootstrapDiagnostics bootstrapDiagnostics;
  std::optional<std::string> bootstrapSnapshotId;
  std::uint64_t uploadMs = 0;
  std::uint64_t uploadedPayloadBytes = 0;
};

// A change marker for one optional observable property: set it to a value, leave it, or clear it.
// A default-made marker leaves the property unchanged.
template <typename T>
class UploadProgressValue {
 public:
  UploadProgressValue() = default;
  static UploadProgressValue set(T value) { return UploadProgressValue(std::move(value)); }
  static UploadProgressValue unchanged() { return UploadProgressValue(); }
  static UploadProgressValue clear() {
    UploadProgressValue marker;
    marker.state_ = Clear{};
    return marker;
  }

  bool isSet() const { return state_.index() == 1; }
  bool isUnchanged() const { return state_.index() == 0; }
  bool isClear() const { return state_.index() == 2; }
  // The value of a `set` marker.
  const T& value() const { return std::get<1>(state_); }

  // Applies the marker to a property through `assign`, which takes the new optional value:
  // `set` assigns the value, `clear` assigns none, `unchanged` does not call it.
  template <typename Assign>
  void applyTo(Assign&& assign) const {
    if (isSet()) {
      assign(std::optional<T>(value()));
    } else if (isClear()) {
      assign(std::optional<T>());
    }
  }

  friend bool operator==(const UploadProgressValue&, const UploadProgressValue&) = default;

 private:
  struct Unchanged {
    friend bool operator==(Unchanged, Unchanged) { return true; }
  };
  struct Clear {
    friend bool operator==(Clear, Clear) { return true; }
  };
  explicit UploadProgressValue(T value) : state_(std::in_place_index<1>, std::move(value)) {}
  std::variant<Unchanged, T, Clear> state_;
};

// One batch of changes for the sync progress store. A publication of three `unchanged` members is
// empty and is never delivered.
struct UploadProgressPublication {
  UploadProgressValue<ChunkProgress> chunkProgress;
  UploadProgressValue<SyncUploadStage> uploadStage;
  UploadProgressValue<SyncUploadTelemetrySnapshot> uploadTelemetry;

  bool isEmpty() const {
    return chunkProgress.isUnchanged() && uploadStage.isUnchanged() && uploadTelemetry.isUnchanged();
  }
  friend bool operator==(const UploadProgressPublication&, const UploadProgressPublication&) = default;
};

}  // namespace pandrel::syncrun

template <>
struct std::hash<pandrel::syncrun::SyncRunTrigger> : pandrel::RawValueHash<pandrel::syncrun::SyncRunTrigger> {};
template <>
struct std::hash<pandrel::syncrun::SyncUploadStageKind>
    : pandrel::RawValueHash<pandrel::syncrun::SyncUploadStageKind> {};
template <>
struct std::hash<pandrel::syncrun::SyncHistoryTimingDiagnostics> {
  std::size_t operator()(const pandrel::syncrun::SyncHistoryTimingDiagnostics& v) const {
    return pandrel::syncrun::hashValue(v);
  }
};
template <>
struct std::hash<pandrel::syncrun::SyncHistoryBootstrapDiagnostics> {
  std::size_t operator()(const pandrel::syncrun::SyncHistoryBootstrapDiagnostics& v) const {
    return pandrel::syncrun::hashValue(v);
  }
};
template <>
struct std::hash<pandrel::syncrun::SyncHistoryEntry> {
  std::size_t operator()(const pandrel::syncrun::SyncHistoryEntry& v) const { return pandrel::syncrun::hashValue(v); }
};
