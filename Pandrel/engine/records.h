// The records the engine returns or reports, as the application holds them. Fields are in the order in
// which they are encoded; every record is an aggregate (initialised with all fields in this order),
// compares equal field by field, and hashes every field in order (see RecordHasher).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pandrel::engine {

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

// The light statistics of the onboarding screens.
struct LightweightMessageStats {
  bool success = false;
  std::uint64_t totalSentMessages = 0;
  std::optional<std::string> topContactHandle;
  std::optional<std::string> topContactDisplayName;
  std::optional<std::uint64_t> topContactMessageCount;
  std::vector<std::uint8_t> topContactAvatarData;
  std::uint64_t scannedMessages = 0;
  std::uint64_t uniqueWords = 0;
  std::vector<WordFrequency> topWords;
  std::optional<std::int64_t> firstMessageAtMs;  // milliseconds since 1970-01-01 UTC
  std::uint64_t uniqueContactCount = 0;
  std::vector<YearMessageCount> messagesPerYear;
  std::uint64_t sentCountMs = 0;
  std::uint64_t topContactMs = 0;
  std::uint64_t wordsMs = 0;
  std::uint64_t totalMs = 0;
  std::optional<std::string> errorMessage;  // present when success is false
  bool operator==(const LightweightMessageStats&) const = default;
};

// One message of the onboarding deck.
struct OnboardingTunnelDeckMessage {
  std::string id;
  std::string text;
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

// One sealed part file of a bundle.
struct PreparedSyncBootstrapBundlePart {
  std::uint32_t partNumber = 0;
  std::uint32_t sequence = 0;
  std::string chunkId;
  std::vector<std::uint8_t> iv;       // 12 bytes
  std::vector<std::uint8_t> authTag;  // 16 bytes
  std::uint32_t compressedSize = 0;
  std::uint32_t originalSize = 0;
  std::uint64_t sizeBytes = 0;
  std::string sha256;
  std::string filePath;
  bool operator==(const PreparedSyncBootstrapBundlePart&) const = default;
};

// The result of a bundle build; a failed build has uploadSummary.success false and its errorMessage.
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

// One progress report of a bundle build.
struct SyncBootstrapBuildProgress {
  std::string phase;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::uint64_t recordCount = 0;
  std::uint64_t byteCount = 0;
  bool operator==(const SyncBootstrapBuildProgress&) const = default;
};

// Feeds values into one running hash, in order. An optional feeds its presence first, a sequence its
// count first.
class RecordHasher {
 public:
  void feed(bool value) { mix(value ? 1 : 0); }
  void feed(std::uint32_t value) { mix(value); }
  void feed(std::int32_t value) { mix(static_cast<std::uint32_t>(value)); }
  void feed(std::uint64_t value) { mix(value); }
  void feed(std::int64_t value) { mix(static_cast<std::uint64_t>(value)); }
  void feed(const std::string& value) { mix(std::hash<std::string>{}(value)); }
  template <typename T>
  void feed(const std::optional<T>& value) {
    feed(value.has_value());
    if (value) feed(*value);
  }
  template <typename T>
  void feed(const std::vector<T>& values) {
    feed(static_cast<std::uint64_t>(values.size()));
    for (const T& value : values) feed(value);
  }
  void feed(std::uint8_t value) { mix(value); }
  void feed(const WordFrequency& value);
  void feed(const YearMessageCount& value);
  void feed(const LightweightMessageStats& value);
  void feed(const OnboardingTunnelDeckMessage& value);
  void feed(const UploadSummary& value);
  void feed(const PreparedSyncBootstrapBundlePart& value);
  void feed(const PreparedSyncBootstrapBundle& value);
  void feed(const SyncBootstrapBuildProgress& value);

  std::size_t value() const { return static_cast<std::size_t>(state_); }

 private:
  void mix(std::uint64_t v) {
    state_ ^= v + 0x9E3779B97F4A7C15ULL + (state_ << 6) + (state_ >> 2);
  }
  std::uint64_t state_ = 0xCBF29CE484222325ULL;
};

template <typename Record>
std::size_t hashRecord(const Record& record) {
  RecordHasher hasher;
  hasher.feed(record);
  return hasher.value();
}

}  // namespace pandrel::engine

#define PANDREL_ENGINE_RECORD_HASH(Record)                                                     \
  template <>                                                                                  \
  struct std::hash<pandrel::engine::Record> {                                                  \
    std::size_t operator()(const pandrel::engine::Record& r) const { return pandrel::engine::hashRecord(r); } \
  };
PANDREL_ENGINE_RECORD_HASH(WordFrequency)
PANDREL_ENGINE_RECORD_HASH(YearMessageCount)
PANDREL_ENGINE_RECORD_HASH(LightweightMessageStats)
PANDREL_ENGINE_RECORD_HASH(OnboardingTunnelDeckMessage)
PANDREL_ENGINE_RECORD_HASH(UploadSummary)
PANDREL_ENGINE_RECORD_HASH(PreparedSyncBootstrapBundlePart)
PANDREL_ENGINE_RECORD_HASH(PreparedSyncBootstrapBundle)
PANDREL_ENGINE_RECORD_HASH(SyncBootstrapBuildProgress)
#undef PANDREL_ENGINE_RECORD_HASH
