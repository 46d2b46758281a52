/*
 * Moves values between C++ objects and the big-endian bytes the engine exchanges. Decoding runs
 * from a returned buffer through a ByteReader into a record's Codec, which fills the fields one
 * after another; encoding goes the other way through a ByteWriter. The format carries no field
 * names or markers, so the order of the calls is the format, and a record's read and write must
 * list the same fields in the same order. Whole texts and secrets have their own functions at the
 * end.
 */
#include "engine/record_codec.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace pandrel::engine {

std::uint8_t ByteReader::readU8() {
  if (remaining() < 1) throw BridgeInternalError::bufferOverflow();
  return bytes_[offset_++];
}

// Folds the bytes in from the most significant end, so the result doesn't depend on the machine's
// byte order or on alignment. The bytes 00 00 07 E3 give 0, 0, 7 and then 0x7E3, which is 2019.
std::uint32_t ByteReader::readU32() {
  if (remaining() < 4) throw BridgeInternalError::bufferOverflow();
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | bytes_[offset_++];
  return value;
}

std::uint64_t ByteReader::readU64() {
  if (remaining() < 8) throw BridgeInternalError::bufferOverflow();
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes_[offset_++];
  return value;
}

std::span<const std::uint8_t> ByteReader::readBytes(std::size_t count) {
  // Compares count with what remains instead of adding it to offset_, since such a sum could wrap
  // for a huge count. The result is a view into the borrowed bytes, so a codec must copy out of it
  // before the buffer is released.
  if (remaining() < count) throw BridgeInternalError::bufferOverflow();
  auto bytes = bytes_.subspan(offset_, count);
  offset_ += count;
  return bytes;
}

std::size_t ByteReader::readLength() {
  if (remaining() < 4) throw BridgeInternalError::bufferOverflow();
  std::size_t start = offset_;
  // The sign bit marks a length that can't be met: FF FF FF FE becomes -2 and is refused. The
  // cursor is then set back, so a refused length leaves the reader where it was, as a short read
  // does.
  auto length = static_cast<std::int32_t>(readU32());
  if (length < 0) {
    offset_ = start;
    throw BridgeInternalError::bufferOverflow();
  }
  return static_cast<std::size_t>(length);
}

// Stricter than the bool codec, which takes 2 as true. A bad tag has already been consumed when
// the error is thrown.
bool ByteReader::readOptionalTag() {
  switch (readU8()) {
    case 0: return false;
    case 1: return true;
    default: throw BridgeInternalError::unexpectedOptionalTag();
  }
}

void ByteWriter::writeU32(std::uint32_t value) {
  // shift must be signed, because the loop ends when it drops from 0 to -8. The cast keeps the low
  // eight bits, so 2019 is written as 00 00 07 E3.
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
}

void ByteWriter::writeU64(std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The limit is checked before anything is appended, because a length just above it would come out
// negative in readLength.
void ByteWriter::writeLength(std::size_t length) {
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("a bridge value cannot hold more than 2147483647 bytes or elements");
  }
  writeU32(static_cast<std::uint32_t>(length));
}

void ByteWriter::writeText(std::string_view text) {
  writeLength(text.size());
  writeBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// ---- Records: fields in declared order ----

template <typename T>
static void read_into(ByteReader& in, T& field) {
  // T is deduced from the field's declared type, so records.h decides the encoding: widening a
  // field from u32 to u64 there changes it from four to eight bytes with no edit here.
  field = Codec<T>::read(in);
}

template <typename T>
static void write_field(const T& field, ByteWriter& out) {
  Codec<T>::write(field, out);
}

WordFrequency Codec<WordFrequency>::read(ByteReader& in) {
  WordFrequency v;
  read_into(in, v.word);
  read_into(in, v.count);
  return v;
}
void Codec<WordFrequency>::write(const WordFrequency& v, ByteWriter& out) {
  write_field(v.word, out);
  write_field(v.count, out);
}

YearMessageCount Codec<YearMessageCount>::read(ByteReader& in) {
  YearMessageCount v;
  read_into(in, v.year);
  read_into(in, v.messageCount);
  return v;
}
void Codec<YearMessageCount>::write(const YearMessageCount& v, ByteWriter& out) {
  write_field(v.year, out);
  write_field(v.messageCount, out);
}

// The order of these lines gives the bytes their meaning. Swapping two neighbours of one type,
// such as sentCountMs and topContactMs, would still decode without an error but put each value in
// the wrong field.
LightweightMessageStats Codec<LightweightMessageStats>::read(ByteReader& in) {
  LightweightMessageStats v;
  read_into(in, v.success);
  read_into(in, v.totalSentMessages);
  read_into(in, v.topContactHandle);
  read_into(in, v.topContactDisplayName);
  read_into(in, v.topContactMessageCount);
  read_into(in, v.topContactAvatarData);
  read_into(in, v.scannedMessages);
  read_into(in, v.uniqueWords);
  read_into(in, v.topWords);
  read_into(in, v.firstMessageAtMs);
  read_into(in, v.uniqueContactCount);
  read_into(in, v.messagesPerYear);
  read_into(in, v.sentCountMs);
  read_into(in, v.topContactMs);
  read_into(in, v.wordsMs);
  read_into(in, v.totalMs);
  read_into(in, v.errorMessage);
  return v;
}
void Codec<LightweightMessageStats>::write(const LightweightMessageStats& v, ByteWriter& out) {
  write_field(v.success, out);
  write_field(v.totalSentMessages, out);
  write_field(v.topContactHandle, out);
  write_field(v.topContactDisplayName, out);
  write_field(v.topContactMessageCount, out);
  write_field(v.topContactAvatarData, out);
  write_field(v.scannedMessages, out);
  write_field(v.uniqueWords, out);
  write_field(v.topWords, out);
  write_field(v.firstMessageAtMs, out);
  write_field(v.uniqueContactCount, out);
  write_field(v.messagesPerYear, out);
  write_field(v.sentCountMs, out);
  write_field(v.topContactMs, out);
  write_field(v.wordsMs, out);
  write_field(v.totalMs, out);
  write_field(v.errorMessage, out);
}

OnboardingTunnelDeckMessage Codec<OnboardingTunnelDeckMessage>::read(ByteReader& in) {
  OnboardingTunnelDeckMessage v;
  read_into(in, v.id);
  read_into(in, v.text);
  read_into(in, v.isOutgoing);
  read_into(in, v.senderDisplayName);
  read_into(in, v.senderKey);
  return v;
}
void Codec<OnboardingTunnelDeckMessage>::write(const OnboardingTunnelDeckMessage& v, ByteWriter& out) {
  write_field(v.id, out);
  write_field(v.text, out);
  write_field(v.isOutgoing, out);
  write_field(v.senderDisplayName, out);
  write_field(v.senderKey, out);
}

UploadSummary Codec<UploadSummary>::read(ByteReader& in) {
  UploadSummary v;
  read_into(in, v.success);
  // Takes one byte when absent and five when present, so the fields after it have no fixed offset
  // and are reached only by reading those before them.
  read_into(in, v.statusCode);
  read_into(in, v.conversationsSent);
  read_into(in, v.messagesSent);
  read_into(in, v.callsSent);
  read_into(in, v.payloadBytes);
  read_into(in, v.addressbookMs);
  read_into(in, v.conversationsMs);
  read_into(in, v.messagesMs);
  read_into(in, v.serializationMs);
  read_into(in, v.uploadMs);
  read_into(in, v.totalMs);
  read_into(in, v.errorMessage);
  return v;
}
void Codec<UploadSummary>::write(const UploadSummary& v, ByteWriter& out) {
  write_field(v.success, out);
  write_field(v.statusCode, out);
  write_field(v.conversationsSent, out);
  write_field(v.messagesSent, out);
  write_field(v.callsSent, out);
  write_field(v.payloadBytes, out);
  write_field(v.addressbookMs, out);
  write_field(v.conversationsMs, out);
  write_field(v.messagesMs, out);
  write_field(v.serializationMs, out);
  write_field(v.uploadMs, out);
  write_field(v.totalMs, out);
  write_field(v.errorMessage, out);
}

PreparedSyncBootstrapBundlePart Codec<PreparedSyncBootstrapBundlePart>::read(ByteReader& in) {
  PreparedSyncBootstrapBundlePart v;
  read_into(in, v.partNumber);
  read_into(in, v.sequence);
  read_into(in, v.chunkId);
  // iv and authTag carry their own lengths, and no size is enforced here: an iv of 12 bytes takes
  // 16 in the encoding.
  read_into(in, v.iv);
  read_into(in, v.authTag);
  read_into(in, v.compressedSize);
  read_into(in, v.originalSize);
  read_into(in, v.sizeBytes);
  read_into(in, v.sha256);
  read_into(in, v.filePath);
  return v;
}
void Codec<PreparedSyncBootstrapBundlePart>::write(const PreparedSyncBootstrapBundlePart& v, ByteWriter& out) {
  write_field(v.partNumber, out);
  write_field(v.sequence, out);
  write_field(v.chunkId, out);
  write_field(v.iv, out);
  write_field(v.authTag, out);
  write_field(v.compressedSize, out);
  write_field(v.originalSize, out);
  write_field(v.sizeBytes, out);
  write_field(v.sha256, out);
  write_field(v.filePath, out);
}

PreparedSyncBootstrapBundle Codec<PreparedSyncBootstrapBundle>::read(ByteReader& in) {
  PreparedSyncBootstrapBundle v;
  read_into(in, v.batchId);
  read_into(in, v.stagingDirectoryPath);
  read_into(in, v.payloadSha256);
  read_into(in, v.previewJson);
  // The nested record follows inline with no length of its own, so a field added to UploadSummary
  // shifts everything after it in this record too.
  read_into(in, v.uploadSummary);
  read_into(in, v.syncedAt);
  read_into(in, v.recordCount);
  read_into(in, v.snapshotRecordCount);
  read_into(in, v.rawPayloadBytes);
  read_into(in, v.uploadPayloadBytes);
  read_into(in, v.bundleBuildMs);
  read_into(in, v.parts);
  return v;
}
void Codec<PreparedSyncBootstrapBundle>::write(const PreparedSyncBootstrapBundle& v, ByteWriter& out) {
  write_field(v.batchId, out);
  write_field(v.stagingDirectoryPath, out);
  write_field(v.payloadSha256, out);
  write_field(v.previewJson, out);
  write_field(v.uploadSummary, out);
  write_field(v.syncedAt, out);
  write_field(v.recordCount, out);
  write_field(v.snapshotRecordCount, out);
  write_field(v.rawPayloadBytes, out);
  write_field(v.uploadPayloadBytes, out);
  write_field(v.bundleBuildMs, out);
  write_field(v.parts, out);
}

SyncBootstrapBuildProgress Codec<SyncBootstrapBuildProgress>::read(ByteReader& in) {
  SyncBootstrapBuildProgress v;
  read_into(in, v.phase);
  read_into(in, v.completed);
  read_into(in, v.total);
  read_into(in, v.recordCount);
  read_into(in, v.byteCount);
  return v;
}
void Codec<SyncBootstrapBuildProgress>::write(const SyncBootstrapBuildProgress& v, ByteWriter& out) {
  write_field(v.phase, out);
  write_field(v.completed, out);
  write_field(v.total, out);
  write_field(v.recordCount, out);
  write_field(v.byteCount, out);
}

std::string liftText(EngineBuffer buffer) {
  // The text is decoded into its own string first, since the bytes can't be read once the buffer
  // has been given back.
  std::string text = decodeUtf8Lossy(bufferBytes(buffer));
  deallocate(buffer);
  return text;
}

EngineBuffer lowerSecret(const crypto::SecretBytes& bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("a bridge argument cannot hold more than 2147483647 bytes");
  }
  // Sized in full at once, so no growing array leaves parts of the secret behind in freed memory,
  // as a ByteWriter could. The layout is still that of the byte-sequence codec.
  crypto::SecretBytes encoded(4 + bytes.size());
  const auto length = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) encoded[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  // An empty secret may have a null data(), which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(encoded.data() + 4, bytes.data(), bytes.size());
  return engineBufferFrom(encoded.span());
}

EngineBuffer lowerText(std::string_view text) {
  return engineBufferFromText(text);
}

}  // namespace pandrel::engine
