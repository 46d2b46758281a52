// The engine's half of the record encoding: writing every record the engine returns or reports, and
// reading the three encoded arguments (optional text, optional u32, byte sequence).
//
// Encoding: big-endian, no header, alignment or padding. bool 1 byte (0/1); u32/i32 4 bytes; u64/i64
// 8 bytes; a text, a byte sequence or a sequence is an i32 length or count followed by the bytes or
// elements; an optional is a tag byte (0 absent, 1 present) followed by the value; a record is its
// fields in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "bridge/buffer.h"
#include "crypto/secret_bytes.h"

namespace engine::bridge {

// ---- Writing ----

void write_bool(BufferWriter& out, bool value);
void write_text(BufferWriter& out, std::string_view text);
void write_bytes(BufferWriter& out, std::span<const std::uint8_t> bytes);
void write_optional_text(BufferWriter& out, const std::optional<std::string>& value);
void write_optional_u32(BufferWriter& out, const std::optional<std::uint32_t>& value);
void write_optional_u64(BufferWriter& out, const std::optional<std::uint64_t>& value);
void write_optional_i64(BufferWriter& out, const std::optional<std::int64_t>& value);

void write(BufferWriter& out, const api::WordFrequency& value);
void write(BufferWriter& out, const api::YearMessageCount& value);
void write(BufferWriter& out, const api::LightweightMessageStats& value);
void write(BufferWriter& out, const api::OnboardingTunnelDeckMessage& value);
void write(BufferWriter& out, const api::UploadSummary& value);
void write(BufferWriter& out, const api::PreparedSyncBootstrapBundlePart& value);
void write(BufferWriter& out, const api::PreparedSyncBootstrapBundle& value);
void write(BufferWriter& out, const api::SyncBootstrapBuildProgress& value);

template <typename T>
void write(BufferWriter& out, const std::vector<T>& values) {
  out.put_length(values.size());
  for (const T& value : values) write(out, value);
}

// One encoded value as a new buffer.
template <typename T>
EngineBuffer encode(const T& value) {
  BufferWriter out;
  write(out, value);
  return out.into_buffer();
}
EngineBuffer encode_optional_u64(const std::optional<std::uint64_t>& value);

// ---- Reading arguments ----

// A read cursor over an argument's bytes. Every read checks the bytes that remain first; failures throw
// DecodeError with the reason the application is told.
class ArgumentReader {
 public:
  explicit ArgumentReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t get_u8();
  std::uint32_t get_u32();
  // An i32 length or count; a negative one is an integer-conversion failure.
  std::size_t get_length();
  // The tag of an optional: true for present.
  bool get_option_tag();

  std::size_t remaining() const { return bytes_.size() - offset_; }
  // Throws the junk-data reason when bytes remain after the value.
  void finish() const;

 private:
  void need(std::size_t size) const;

  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;

  friend pandrel::crypto::SecretBytes read_byte_sequence(ArgumentReader& in);
  friend std::string read_utf8_text(ArgumentReader& in);
};

// The only byte-sequence argument is the sync key: it is read straight into wiped storage.
pandrel::crypto::SecretBytes read_byte_sequence(ArgumentReader& in);
// A text; invalid UTF-8 is a text-decoding failure.
std::string read_utf8_text(ArgumentReader& in);

// Whole encoded arguments: exactly one value, nothing left over. Throw DecodeError.
std::optional<std::string> decode_optional_text(std::span<const std::uint8_t> bytes);
std::optional<std::uint32_t> decode_optional_u32(std::span<const std::uint8_t> bytes);
pandrel::crypto::SecretBytes decode_byte_sequence(std::span<const std::uint8_t> bytes);

// The reason for invalid UTF-8, or nothing when `text` is valid.
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace engine::bridge
