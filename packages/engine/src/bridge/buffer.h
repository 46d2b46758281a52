// Engine-owned byte buffers on the engine side of the C interface: creating them, taking over the
// ones the application hands in, and releasing them. Every buffer is allocated with malloc and released
// with free, its whole capacity wiped first (the sync key arrives in one of them); a malformed buffer
// (null data with a size, length beyond capacity) is a fault.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pandrel_engine.h"

namespace engine::bridge {

// The empty buffer: no allocation, data null.
inline EngineBuffer empty_buffer() { return EngineBuffer{0, 0, nullptr}; }

// A new buffer holding a copy of `bytes`; zero bytes give the empty buffer.
EngineBuffer buffer_from(std::span<const std::uint8_t> bytes);
EngineBuffer buffer_from_text(std::string_view text);

// A new buffer holding a copy of borrowed bytes. Faults with "bytes length negative or overflowed ..."
// on a negative length or a null pointer with a non-zero length.
EngineBuffer buffer_from_borrowed(BorrowedBytes bytes);

// Releases a buffer made by the engine. Faults (without releasing) on a malformed buffer.
void free_buffer(EngineBuffer buffer);

// A buffer handed to the engine, owned until this object dies. The buffer is checked when taken over;
// a malformed one faults and is not owned (it cannot be released safely).
class OwnedBuffer {
 public:
  OwnedBuffer() = default;
  explicit OwnedBuffer(EngineBuffer buffer);
  ~OwnedBuffer();
  OwnedBuffer(OwnedBuffer&& other) noexcept;
  OwnedBuffer& operator=(OwnedBuffer&& other) noexcept;
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;

  std::span<const std::uint8_t> bytes() const;
  // The bytes as a text, unchanged (a top-level text argument).
  std::string text() const;

 private:
  EngineBuffer buffer_ = empty_buffer();
};

// Takes over every buffer of one call at once: when one is malformed the well-formed ones are still
// released, then the fault is thrown.
template <std::size_t N>
std::array<OwnedBuffer, N> take_buffers(const std::array<EngineBuffer, N>& buffers) {
  std::array<OwnedBuffer, N> owned;
  std::exception_ptr failure;
  for (std::size_t i = 0; i < N; ++i) {
    try {
      owned[i] = OwnedBuffer(buffers[i]);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return owned;
}

// Throws the fault for a malformed buffer; returns normally for a well-formed one.
void check_buffer(const EngineBuffer& buffer);

// A growable byte array whose storage becomes an EngineBuffer without a copy.
class BufferWriter {
 public:
  BufferWriter() = default;
  ~BufferWriter();
  BufferWriter(const BufferWriter&) = delete;
  BufferWriter& operator=(const BufferWriter&) = delete;

  void put_u8(std::uint8_t value);
  void put_u32(std::uint32_t value);
  void put_u64(std::uint64_t value);
  void put_bytes(std::span<const std::uint8_t> bytes);
  // An i32 length, then the bytes. Faults when the length exceeds the signed 32-bit range.
  void put_length(std::size_t length);

  std::size_t size() const { return length_; }
  // Hands the storage over as a buffer; the writer is empty afterwards.
  EngineBuffer into_buffer();

 private:
  void reserve_more(std::size_t extra);

  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
};

}  // namespace engine::bridge
