// The application's reader and writer of the bridge's record encoding, and the codec of every value
// that crosses the bridge: read/write at a cursor, lift (decode a whole returned buffer, then release
// it) and lower (encode into a new engine buffer).
//
// Encoding: big-endian, no header, alignment or padding. bool 1 byte (any non-zero byte reads as true);
// u32/i32 4 bytes; u64/i64 8 bytes; a text, a byte sequence or a sequence is an i32 length or count
// followed by the bytes or elements; an optional is a tag byte (0 absent, 1 present) and the value; a
// record is its fields in declared order. A text that is a whole argument or result is raw UTF-8.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret_bytes.h"
#include "engine/bridge_error.h"
#include "engine/engine_buffer.h"
#include "engine/records.h"
#include "engine/utf8.h"
#include "pandrel_engine.h"

namespace pandrel::engine {

// A read cursor over returned bytes, which it borrows. Every read checks the bytes that remain first
// and throws bufferOverflow without moving when they are too few.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t readU8();
  std::uint32_t readU32();
  std::uint64_t readU64();
  std::span<const std::uint8_t> readBytes(std::size_t count);
  // An i32 length or count. A negative one cannot be satisfied and throws bufferOverflow.
  std::size_t readLength();
  // The tag of an optional; throws unexpectedOptionalTag for anything but 0 and 1.
  bool readOptionalTag();

  std::size_t remaining() const { return bytes_.size() - offset_; }
  bool atEnd() const { return offset_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

// A growable byte array of encoded values.
class ByteWriter {
 public:
  void writeU8(std::uint8_t value) { bytes_.push_back(value); }
  void writeU32(std::uint32_t value);
  void writeU64(std::uint64_t value);
  void writeBytes(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  // An i32 length; throws std::length_error beyond the signed 32-bit range.
  void writeLength(std::size_t length);
  void writeText(std::string_view text);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Codec<T>::read(ByteReader&) -> T and Codec<T>::write(const T&, ByteWriter&).
template <typename T>
struct Codec;

template <>
struct Codec<bool> {
  static bool read(ByteReader& in) { return in.readU8() != 0; }
  static void write(bool value, ByteWriter& out) { out.writeU8(value ? 1 : 0); }
};

template <>
struct Codec<std::uint32_t> {
  static std::uint32_t read(ByteReader& in) { return in.readU32(); }
  static void write(std::uint32_t value, ByteWriter& out) { out.writeU32(value); }
};

template <>
struct Codec<std::int32_t> {
  static std::int32_t read(ByteReader& in) { return static_cast<std::int32_t>(in.readU32()); }
  static void write(std::int32_t value, ByteWriter& out) { out.writeU32(static_cast<std::uint32_t>(value)); }
};

template <>
struct Codec<std::uint64_t> {
  static std::uint64_t read(ByteReader& in) { return in.readU64(); }
  static void write(std::uint64_t value, ByteWriter& out) { out.writeU64(value); }
};

template <>
struct Codec<std::int64_t> {
  static std::int64_t read(ByteReader& in) { return static_cast<std::int64_t>(in.readU64()); }
  static void write(std::int64_t value, ByteWriter& out) { out.writeU64(static_cast<std::uint64_t>(value)); }
};

// A text inside a value: invalid UTF-8 reads as U+FFFD, never as a failure.
template <>
struct Codec<std::string> {
  static std::string read(ByteReader& in) { return decodeUtf8Lossy(in.readBytes(in.readLength())); }
  static void write(const std::string& value, ByteWriter& out) { out.writeText(value); }
};

// A byte sequence.
template <>
struct Codec<std::vector<std::uint8_t>> {
  static std::vector<std::uint8_t> read(ByteReader& in) {
    auto bytes = in.readBytes(in.readLength());
    return {bytes.begin(), bytes.end()};
  }
  static void write(const std::vector<std::uint8_t>& value, ByteWriter& out) {
    out.writeLength(value.size());
    out.writeBytes(value);
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(ByteReader& in) {
    if (!in.readOptionalTag()) return std::nullopt;
    return Codec<T>::read(in);
  }
  static void write(const std::optional<T>& value, ByteWriter& out) {
    out.writeU8(value ? 1 : 0);
    if (value) Codec<T>::write(*value, out);
  }
};

// A sequence of values.
template <typename T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(ByteReader& in) {
    std::size_t count = in.readLength();
    std::vector<T> values;
    // Room for the announced count, but never more than the bytes left could hold.
    values.reserve(std::min(count, in.remaining()));
    for (std::size_t i = 0; i < count; ++i) values.push_back(Codec<T>::read(in));
    return values;
  }
  static void write(const std::vector<T>& values, ByteWriter& out) {
    out.writeLength(values.size());
    for (const T& value : values) Codec<T>::write(value, out);
  }
};

#define PANDREL_ENGINE_RECORD_CODEC(Record)                \
  template <>                                              \
  struct Codec<Record> {                                   \
    static Record read(ByteReader& in);                    \
    static void write(const Record& value, ByteWriter& out); \
  };
PANDREL_ENGINE_RECORD_CODEC(WordFrequency)
PANDREL_ENGINE_RECORD_CODEC(YearMessageCount)
PANDREL_ENGINE_RECORD_CODEC(LightweightMessageStats)
PANDREL_ENGINE_RECORD_CODEC(OnboardingTunnelDeckMessage)
PANDREL_ENGINE_RECORD_CODEC(UploadSummary)
PANDREL_ENGINE_RECORD_CODEC(PreparedSyncBootstrapBundlePart)
PANDREL_ENGINE_RECORD_CODEC(PreparedSyncBootstrapBundle)
PANDREL_ENGINE_RECORD_CODEC(SyncBootstrapBuildProgress)
#undef PANDREL_ENGINE_RECORD_CODEC

// Encodes one value into a byte array.
template <typename T>
std::vector<std::uint8_t> encodeValue(const T& value) {
  ByteWriter out;
  Codec<T>::write(value, out);
  return out.bytes();
}

// Decodes exactly one value from `bytes`: bufferOverflow when they run out, incompleteData when bytes
// are left over, unexpectedOptionalTag for a bad tag.
template <typename T>
T decodeValue(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  T value = Codec<T>::read(in);
  if (!in.atEnd()) throw BridgeInternalError::incompleteData();
  return value;
}

// Decodes a whole returned buffer in place and releases it: after a successful read through
// deallocate(), after a failed one quietly, before the read's error is thrown.
template <typename T>
T lift(EngineBuffer buffer) {
  std::optional<T> value;
  try {
    value.emplace(decodeValue<T>(bufferBytes(buffer)));
  } catch (...) {
    releaseQuietly(buffer);
    throw;
  }
  deallocate(buffer);
  return std::move(*value);
}

// Encodes one value into a new engine buffer (an argument the engine takes over).
template <typename T>
EngineBuffer lower(const T& value) {
  return engineBufferFrom(encodeValue(value));
}

// A byte-sequence argument that is a secret (the sync key): encoded in wiped storage, so the only
// copy left is the engine's, which the engine wipes when it releases the buffer.
EngineBuffer lowerSecret(const crypto::SecretBytes& bytes);

// A text that is a whole result: raw UTF-8, invalid sequences replaced; the buffer is released.
std::string liftText(EngineBuffer buffer);
// A text that is a whole argument: its UTF-8 bytes, no length prefix.
EngineBuffer lowerText(std::string_view text);

}  // namespace pandrel::engine
