// The records that the engine's entry operations return to the bridge, and the progress interface of
// the bundle build. Field order is the order in which the bridge encodes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace engine::api {

struct WordFrequency {
  std::string word;
  std::uint64_t count = 0;
  bool operator==(const WordFrequency&) const = default;
};

struct YearMessageCount {
  std::int32_t year = 0;
  std::uint64_t messageCount = 0;
  bool operator==(const YearMessageCount&) const = default;
};

struct LightweightMessageStats {
  bool success = false;
  std::uint64_t totalSentMessages = 0;
  std::optional<std::string> topContactHandle;
  std::optional<std::string> topContactDisplayName;
  std::optional<std::uint64_t> topContactMessageCount;
  std::vector<std::uint8_t> topContactAvatarData;  // empty when there is no picture
  std::uint64_t scannedMessages = 0;
  std::uint64_t uniqueWords = 0;
  std::vector<WordFrequency> topWords;
  std::optional<std::int64_t> firstMessageAtMs;  // Unix epoch milliseconds
  std::uint64_t uniqueContactCount = 0;
  std::vector<YearMessageCount> messagesPerYear;
  std::uint64_t sentCountMs = 0;
  std::uint64_t topContactMs = 0;
  std::uint64_t wordsMs = 0;
  std::uint64_t totalMs = 0;
  std::optional<std::string> errorMessage;
  bool operator==(const LightweightMessageStats&) const = default;
};

struct OnboardingTunnelDeckMessage {
  std::string id;    // the message guid
  std::string text;  // white space collapsed, at most 320 characters
  bool isOutgoing = false;
  std::optional<std::string> senderDisplayName;
  std::optional<std::string> senderKey;
  bool operator==(const OnboardingTunnelDeckMessage&) const = default;
};

struct UploadSummary {
  bool success = false;
  std::optional<std::uint32_t> statusCode;
  std::uint64_t conversationsSent = 0;
  std::uint64_t messagesSent = 0;
  std::uint64_t callsSent = 0;
  std::uint64_t payloadBytes = 0;
  std::uint64_t addressbookMs = 0;
  std::uint64_t conversationsMs = 0;
  std::uint64_t messagesMs = 0;
  std::uint64_t serializationMs = 0;
  std::uint64_t uploadMs = 0;
  std::uint64_t totalMs = 0;
  std::optional<std::string> errorMessage;
  bool operator==(const UploadSummary&) const = default;
};

struct PreparedSyncBootstrapBundlePart {
  std::uint32_t partNumber = 0;
  std::uint32_t sequence = 0;
  std::string chunkId;
  std::vector<std::uint8_t> iv;       // 12-byte nonce
  std::vector<std::uint8_t> authTag;  // 16-byte tag
  std::uint32_t compressedSize = 0;
  std::uint32_t originalSize = 0;
  std::uint64_t sizeBytes = 0;
  std::string sha256;
  std::string filePath;
  bool operator==(const PreparedSyncBootstrapBundlePart&) const = default;
};

struct PreparedSyncBootstrapBundle {
  std::string batchId;
  std::string stagingDirectoryPath;
  std::string payloadSha256;
  std::optional<std::string> previewJson;
  UploadSummary uploadSummary;
  std::uint64_t syncedAt = 0;
  std::uint64_t recordCount = 0;
  std::uint64_t snapshotRecordCount = 0;
  std::uint64_t rawPayloadBytes = 0;
  std::uint64_t uploadPayloadBytes = 0;
  std::uint64_t bundleBuildMs = 0;
  std::vector<PreparedSyncBootstrapBundlePart> parts;
  bool operator==(const PreparedSyncBootstrapBundle&) const = default;
};

struct SyncBootstrapBuildProgress {
  std::string phase;  // "collecting", "collected", "sanitizing", "planning_pages", "building_parts", "bundle_ready"
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::uint64_t recordCount = 0;
  std::uint64_t byteCount = 0;
  bool operator==(const SyncBootstrapBuildProgress&) const = default;
};

// The application's progress callbacks for one bundle build. Both are called synchronously on the thread
// that runs the build; the build holds the reporter for the one operation only. A failure signalled by
// the application side propagates as an exception out of the engine operation, to the bridge's fault guard.
class SyncBootstrapBuildProgressReporter {
 public:
  virtual ~SyncBootstrapBuildProgressReporter() = default;
  virtual void on_progress(const SyncBootstrapBuildProgress& progress) = 0;
  virtual bool should_cancel() = 0;
};

}  // namespace engine::api
