/*
 * Turns records into bytes through BufferWriter and turns argument bytes back into values through
 * ArgumentReader. The write overloads build on each other, nested records and sequences included,
 * and append to the same writer. On the reading side a decode function makes a reader, takes one
 * value, and calls finish to refuse leftovers. The format carries no field names or types, so both
 * sides must agree on the exact order and width of the fields.
 */
#include "bridge/codec.h"

#include <algorithm>
#include <limits>

#include "bridge/fault.h"

namespace engine::bridge {

// ---- Writing ----

void write_bool(BufferWriter& out, bool value) { out.put_u8(value ? 1 : 0); }

void write_text(BufferWriter& out, std::string_view text) {
  out.put_length(text.size());
  out.put_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void write_bytes(BufferWriter& out, std::span<const std::uint8_t> bytes) {
  out.put_length(bytes.size());
  out.put_bytes(bytes);
}

// An absent value is the single byte 0 with nothing after it, whereas a present empty text is 1
// followed by a zero length, five bytes in all. The two therefore stay distinct.
void write_optional_text(BufferWriter& out, const std::optional<std::string>& value) {
  out.put_u8(value ? 1 : 0);
  if (value) write_text(out, *value);
}

void write_optional_u32(BufferWriter& out, const std::optional<std::uint32_t>& value) {
  out.put_u8(value ? 1 : 0);
  if (value) out.put_u32(*value);
}

void write_optional_u64(BufferWriter& out, const std::optional<std::uint64_t>& value) {
  out.put_u8(value ? 1 : 0);
  if (value) out.put_u64(*value);
}

void write_optional_i64(BufferWriter& out, const std::optional<std::int64_t>& value) {
  out.put_u8(value ? 1 : 0);
  // The cast keeps the two's complement bits, so -1 goes out as eight FF bytes and reads back as
  // -1 when taken as signed.
  if (value) out.put_u64(static_cast<std::uint64_t>(*value));
}

void write(BufferWriter& out, const api::WordFrequency& value) {
  write_text(out, value.word);
  out.put_u64(value.count);
}

void write(BufferWriter& out, const api::YearMessageCount& value) {
  out.put_u32(static_cast<std::uint32_t>(value.year));
  out.put_u64(value.messageCount);
}

// The order of these calls is the format. Moving, adding or dropping one shifts every later field
// for the decoder, so the application's side has to change with it.
void write(BufferWriter& out, const api::LightweightMessageStats& value) {
  write_bool(out, value.success);
  out.put_u64(value.totalSentMessages);
  write_optional_text(out, value.topContactHandle);
  write_optional_text(out, value.topContactDisplayName);
  write_optional_u64(out, value.topContactMessageCount);
  write_bytes(out, value.topContactAvatarData);
  out.put_u64(value.scannedMessages);
  out.put_u64(value.uniqueWords);
  write(out, value.topWords);
  write_optional_i64(out, value.firstMessageAtMs);
  out.put_u64(value.uniqueContactCount);
  write(out, value.messagesPerYear);
  out.put_u64(value.sentCountMs);
  out.put_u64(value.topContactMs);
  out.put_u64(value.wordsMs);
  out.put_u64(value.totalMs);
  write_optional_text(out, value.errorMessage);
}

void write(BufferWriter& out, const api::OnboardingTunnelDeckMessage& value) {
  write_text(out, value.id);
  write_text(out, value.text);
  write_bool(out, value.isOutgoing);
  write_optional_text(out, value.senderDisplayName);
  write_optional_text(out, value.senderKey);
}

void write(BufferWriter& out, const api::UploadSummary& value) {
  write_bool(out, value.success);
  write_optional_u32(out, value.statusCode);
  out.put_u64(value.conversationsSent);
  out.put_u64(value.messagesSent);
  out.put_u64(value.callsSent);
  out.put_u64(value.payloadBytes);
  out.put_u64(value.addressbookMs);
  out.put_u64(value.conversationsMs);
  out.put_u64(value.messagesMs);
  out.put_u64(value.serializationMs);
  out.put_u64(value.uploadMs);
  out.put_u64(value.totalMs);
  write_optional_text(out, value.errorMessage);
}

void write(BufferWriter& out, const api::PreparedSyncBootstrapBundlePart& value) {
  out.put_u32(value.partNumber);
  out.put_u32(value.sequence);
  write_text(out, value.chunkId);
  write_bytes(out, value.iv);
  write_bytes(out, value.authTag);
  out.put_u32(value.compressedSize);
  out.put_u32(value.originalSize);
  out.put_u64(value.sizeBytes);
  write_text(out, value.sha256);
  write_text(out, value.filePath);
}

void write(BufferWriter& out, const api::PreparedSyncBootstrapBundle& value) {
  write_text(out, value.batchId);
  write_text(out, value.stagingDirectoryPath);
  write_text(out, value.payloadSha256);
  write_optional_text(out, value.previewJson);
  // The nested summary is written inline with no length or marker around it, so a change to the
  // UploadSummary overload also changes the bytes of this record.
  write(out, value.uploadSummary);
  out.put_u64(value.syncedAt);
  out.put_u64(value.recordCount);
  out.put_u64(value.snapshotRecordCount);
  out.put_u64(value.rawPayloadBytes);
  out.put_u64(value.uploadPayloadBytes);
  out.put_u64(value.bundleBuildMs);
  write(out, value.parts);
}

// With a three-letter phase this takes 4 + 3 + 4 * 8 = 39 bytes.
void write(BufferWriter& out, const api::SyncBootstrapBuildProgress& value) {
  write_text(out, value.phase);
  out.put_u64(value.completed);
  out.put_u64(value.total);
  out.put_u64(value.recordCount);
  out.put_u64(value.byteCount);
}

// An absent value still gives a one-byte buffer holding tag 0, never the empty buffer.
EngineBuffer encode_optional_u64(const std::optional<std::uint64_t>& value) {
  BufferWriter out;
  write_optional_u64(out, value);
  return out.into_buffer();
}

// ---- Reading ----

void ArgumentReader::need(std::size_t size) const {
  // Compares with what remains instead of adding size to the offset, so a huge size cannot wrap
  // around and pass.
  if (remaining() < size) {
    throw DecodeError("not enough bytes remaining in buffer (" + std::to_string(remaining()) + " < " +
                      std::to_string(size) + ")");
  }
}

std::uint8_t ArgumentReader::get_u8() {
  need(1);
  return bytes_[offset_++];
}

std::uint32_t ArgumentReader::get_u32() {
  need(4);
  std::uint32_t value = 0;
  // Each step moves the earlier bytes up by eight bits, so 00 00 01 02 becomes 258.
  for (int i = 0; i < 4; ++i) value = (value << 8) | bytes_[offset_++];
  return value;
}

std::size_t ArgumentReader::get_length() {
  // Read as signed: FF FF FF FF becomes -1 and is refused here, before it could serve as a size.
  auto length = static_cast<std::int32_t>(get_u32());
  if (length < 0) throw DecodeError("out of range integral type conversion attempted");
  return static_cast<std::size_t>(length);
}

bool ArgumentReader::get_option_tag() {
  switch (get_u8()) {
    case 0: return false;
    case 1: return true;
    default: throw DecodeError("unexpected tag byte for Option");
  }
}

// Catches an argument that decodes but is too long: tag 0 followed by four bytes leaves a count of
// 4.
void ArgumentReader::finish() const {
  if (remaining() != 0) {
    throw DecodeError("junk data left in buffer after lifting (count: " + std::to_string(remaining()) + ")");
  }
}

pandrel::crypto::SecretBytes read_byte_sequence(ArgumentReader& in) {
  std::size_t count = in.get_length();
  // The sequence is read element by element: running out shows as one more byte needed with none left.
  std::size_t available = std::min(count, in.remaining());
  // Sized by what is really there, not by the claimed count, so a false count cannot cause a large
  // allocation.
  pandrel::crypto::SecretBytes bytes(in.bytes_.subspan(in.offset_, available));
  in.offset_ += available;
  // The cursor is at the end here, so this call always throws. A count of 5 with 3 bytes left
  // reports "0 < 1", where read_utf8_text would report "3 < 5".
  if (available < count) in.need(1);
  return bytes;
}

std::string read_utf8_text(ArgumentReader& in) {
  std::size_t length = in.get_length();
  // Must precede the copy below, which reads through a raw pointer without bounds checks of its
  // own.
  in.need(length);
  std::string text(reinterpret_cast<const char*>(in.bytes_.data()) + in.offset_, length);
  in.offset_ += length;
  if (auto reason = utf8_error(text)) throw DecodeError(*reason);
  return text;
}

std::optional<std::string> decode_optional_text(std::span<const std::uint8_t> bytes) {
  ArgumentReader in(bytes);
  std::optional<std::string> value;
  if (in.get_option_tag()) value = read_utf8_text(in);
  in.finish();
  return value;
}

std::optional<std::uint32_t> decode_optional_u32(std::span<const std::uint8_t> bytes) {
  ArgumentReader in(bytes);
  std::optional<std::uint32_t> value;
  if (in.get_option_tag()) value = in.get_u32();
  in.finish();
  return value;
}

pandrel::crypto::SecretBytes decode_byte_sequence(std::span<const std::uint8_t> bytes) {
  ArgumentReader in(bytes);
  auto value = read_byte_sequence(in);
  in.finish();
  return value;
}

// Walks the text one character at a time and stops at the first bad one. The index in the reason
// is where that character starts, not where the offending byte lies.
std::optional<std::string> utf8_error(std::string_view text) {
  auto invalid = [](std::size_t index, std::size_t length) {
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(index);
  };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII. They fall to
    // the last branch, as do stray continuation bytes (80 to BF) and F5 and above.
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
      return invalid(i, 1);
    }
    for (std::size_t k = 1; k < width; ++k) {
      // Running out of text has its own reason: E2 82 at the end of a text is incomplete from its
      // first byte, not invalid.
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      unsigned char c = byte(i + k);
      unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      // k counts the bytes accepted so far. E2 82 41 fails at k = 2 and reports 2 bytes, while E0
      // 80 fails at k = 1, since after E0 the second byte must be at least A0.
      if (c < lo || c > hi) return invalid(i, k);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace engine::bridge
