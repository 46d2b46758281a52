/*
 * Turns engine records into ordered JSON objects and reads one kind, the part record, back. The
 * toJson overloads nest: a bundle takes its parts and upload summary from their own overloads.
 * partFromJson runs the other way through small field readers that throw std::runtime_error naming
 * the key, so its keys and hex encoding must stay in step with the toJson overload for a part.
 */
#include "records_json.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "crypto/encoding.h"

namespace pandrel::cli {
namespace {

using nlohmann::ordered_json;
using namespace pandrel::engine;

// An empty optional becomes JSON null instead of a missing key, so the set of keys in a record
// stays the same whatever is filled in.
template <typename T>
ordered_json optionalJson(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

// A text the engine produced that should itself be JSON: parsed when it is, kept as text otherwise.
ordered_json embeddedJson(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  // With exceptions turned off, a failed parse comes back as a discarded value, which the next
  // check turns into a plain string. The text {"a":1} is embedded as an object, while the text
  // hello becomes the string "hello".
  ordered_json parsed = ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return *text;
  return parsed;
}

// The reference points into `json`, so it must not outlive that object.
const ordered_json& field(const ordered_json& json, const char* name) {
  auto it = json.find(name);
  if (it == json.end()) throw std::runtime_error(std::string("part record has no \"") + name + "\"");
  return *it;
}

template <typename T>
T unsignedField(const ordered_json& json, const char* name) {
  const ordered_json& value = field(json, name);
  // The type check comes first: it refuses negative numbers, fractions and strings, so the 64-bit
  // read cannot wrap. The range check then stops a silent truncation: for a 32-bit field
  // 4294967295 passes and 4294967296 throws.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
    throw std::runtime_error(std::string("part record's \"") + name + "\" is not a count in range");
  }
  return value.get<T>();
}

std::string textField(const ordered_json& json, const char* name) {
  const ordered_json& value = field(json, name);
  // Without this check the library would throw its own type error, which is not a
  // std::runtime_error and would not name the field.
  if (!value.is_string()) throw std::runtime_error(std::string("part record's \"") + name + "\" is not text");
  return value.get<std::string>();
}

std::vector<std::uint8_t> hexField(const ordered_json& json, const char* name) {
  // Going through textField means a missing or non-text value is reported as such before any
  // decoding is tried.
  auto bytes = crypto::from_hex(textField(json, name));
  if (!bytes) throw std::runtime_error(std::string("part record's \"") + name + "\" is not hexadecimal");
  return *bytes;
}

}  // namespace

ordered_json toJson(const LightweightMessageStats& stats) {
  // Starting from array() makes an empty list print as [] and not as null. It also makes each
  // push_back below append one object, such as {"word":"hi","count":3}.
  ordered_json words = ordered_json::array();
  for (const WordFrequency& word : stats.topWords) words.push_back({{"word", word.word}, {"count", word.count}});
  ordered_json years = ordered_json::array();
  for (const YearMessageCount& year : stats.messagesPerYear) {
    years.push_back({{"year", year.year}, {"message_count", year.messageCount}});
  }
  // The library reads a braced list as an object when each element is a pair that starts with a
  // string. The keys come out in the order written here because the type is ordered_json.
  return {
      {"success", stats.success},
      {"error_message", optionalJson(stats.errorMessage)},
      {"total_sent_messages", stats.totalSentMessages},
      {"top_contact_handle", optionalJson(stats.topContactHandle)},
      {"top_contact_display_name", optionalJson(stats.topContactDisplayName)},
      {"top_contact_message_count", optionalJson(stats.topContactMessageCount)},
      {"top_contact_avatar_bytes", stats.topContactAvatarData.size()},
      {"scanned_messages", stats.scannedMessages},
      {"unique_words", stats.uniqueWords},
      {"top_words", words},
      {"first_message_at_ms", optionalJson(stats.firstMessageAtMs)},
      {"unique_contact_count", stats.uniqueContactCount},
      {"messages_per_year", years},
      {"sent_count_ms", stats.sentCountMs},
      {"top_contact_ms", stats.topContactMs},
      {"words_ms", stats.wordsMs},
      {"total_ms", stats.totalMs},
  };
}

ordered_json toJson(const OnboardingTunnelDeckMessage& message) {
  return {
      {"id", message.id},
      {"text", message.text},
      {"is_outgoing", message.isOutgoing},
      {"sender_display_name", optionalJson(message.senderDisplayName)},
      {"sender_key", optionalJson(message.senderKey)},
  };
}

// Counts and timings are written even when `success` is false; a status code or error message that
// is not set shows as null.
ordered_json toJson(const UploadSummary& summary) {
  return {
      {"success", summary.success},
      {"status_code", optionalJson(summary.statusCode)},
      {"error_message", optionalJson(summary.errorMessage)},
      {"conversations_sent", summary.conversationsSent},
      {"messages_sent", summary.messagesSent},
      {"calls_sent", summary.callsSent},
      {"payload_bytes", summary.payloadBytes},
      {"addressbook_ms", summary.addressbookMs},
      {"conversations_ms", summary.conversationsMs},
      {"messages_ms", summary.messagesMs},
      {"serialization_ms", summary.serializationMs},
      {"upload_ms", summary.uploadMs},
      {"total_ms", summary.totalMs},
  };
}

// partFromJson requires every key written here, so renaming or dropping one makes it reject the
// record. The iv and auth tag are bytes and go out as hex, while the chunk id, hash and path are
// already text.
ordered_json toJson(const PreparedSyncBootstrapBundlePart& part) {
  return {
      {"part_number", part.partNumber},
      {"sequence", part.sequence},
      {"chunk_id", part.chunkId},
      {"iv", crypto::to_hex(part.iv)},
      {"auth_tag", crypto::to_hex(part.authTag)},
      {"compressed_size", part.compressedSize},
      {"original_size", part.originalSize},
      {"size_bytes", part.sizeBytes},
      {"sha256", part.sha256},
      {"file_path", part.filePath},
  };
}

// Parts keep the order they have in the bundle. The preview is nested as real JSON when it parses,
// so readers need not decode a string inside the document.
ordered_json toJson(const PreparedSyncBootstrapBundle& bundle) {
  ordered_json parts = ordered_json::array();
  for (const auto& part : bundle.parts) parts.push_back(toJson(part));
  return {
      {"batch_id", bundle.batchId},
      {"staging_directory_path", bundle.stagingDirectoryPath},
      {"payload_sha256", bundle.payloadSha256},
      {"upload_summary", toJson(bundle.uploadSummary)},
      {"synced_at", bundle.syncedAt},
      {"record_count", bundle.recordCount},
      {"snapshot_record_count", bundle.snapshotRecordCount},
      {"raw_payload_bytes", bundle.rawPayloadBytes},
      {"upload_payload_bytes", bundle.uploadPayloadBytes},
      {"bundle_build_ms", bundle.bundleBuildMs},
      {"parts", parts},
      {"preview", embeddedJson(bundle.previewJson)},
  };
}

ordered_json toJson(const SyncBootstrapBuildProgress& progress) {
  return {
      {"phase", progress.phase},
      {"completed", progress.completed},
      {"total", progress.total},
      {"record_count", progress.recordCount},
      {"byte_count", progress.byteCount},
  };
}

// Fields are read in the order below and the first bad one throws: a record lacking both "iv" and
// "sha256" is reported for "iv". Keys that are not asked for are ignored.
PreparedSyncBootstrapBundlePart partFromJson(const ordered_json& json) {
  // Checked first so that an array or a bare string gets its own message and is not reported as
  // lacking "part_number".
  if (!json.is_object()) throw std::runtime_error("part record is not an object");
  PreparedSyncBootstrapBundlePart part;
  part.partNumber = unsignedField<std::uint32_t>(json, "part_number");
  part.sequence = unsignedField<std::uint32_t>(json, "sequence");
  part.chunkId = textField(json, "chunk_id");
  part.iv = hexField(json, "iv");
  part.authTag = hexField(json, "auth_tag");
  part.compressedSize = unsignedField<std::uint32_t>(json, "compressed_size");
  part.originalSize = unsignedField<std::uint32_t>(json, "original_size");
  part.sizeBytes = unsignedField<std::uint64_t>(json, "size_bytes");
  part.sha256 = textField(json, "sha256");
  part.filePath = textField(json, "file_path");
  return part;
}

}  // namespace pandrel::cli
