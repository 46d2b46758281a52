/*
 * Moves bytes across the C interface in malloc storage. Copies are made by buffer_from, which the
 * text and borrowed variants end in, while BufferWriter grows one block and into_buffer gives that
 * block away as it is. For buffers coming back, free_buffer and OwnedBuffer run check_buffer
 * before they touch the pointer and end in release. Null data with zero sizes is the accepted
 * empty form, and release does nothing for it.
 */
#include "bridge/buffer.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "bridge/fault.h"

namespace engine::bridge {
namespace {

std::uint8_t* allocate(std::size_t size) {
  auto* data = static_cast<std::uint8_t*>(std::malloc(size));
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

// Every buffer is wiped before it goes back to the allocator: one of them carries the sync key, and a
// release cannot tell which one that is.
void release(std::uint8_t* data, std::uint64_t capacity) noexcept {
  if (data == nullptr) return;
  // Covers the capacity rather than the length, because spare bytes past the length may still hold
  // content. A plain memset just before free may be dropped by the compiler; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(data, static_cast<std::size_t>(capacity));
  std::free(data);
}

}  // namespace

EngineBuffer buffer_from(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return empty_buffer();
  std::uint8_t* data = allocate(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  return EngineBuffer{bytes.size(), bytes.size(), data};
}

EngineBuffer buffer_from_text(std::string_view text) {
  return buffer_from({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

EngineBuffer buffer_from_borrowed(BorrowedBytes bytes) {
  // The length is signed, so this test must come before the cast to size_t below, which would turn
  // -1 into the largest size_t.
  if (bytes.length < 0) {
    fault("bytes length negative or overflowed (length " + std::to_string(bytes.length) + ")");
  }
  if (bytes.length > 0 && bytes.data == nullptr) {
    fault("bytes length negative or overflowed (null data with length " + std::to_string(bytes.length) + ")");
  }
  return buffer_from({bytes.data, static_cast<std::size_t>(bytes.length)});
}

void check_buffer(const EngineBuffer& buffer) {
  if (buffer.data == nullptr) {
    if (buffer.capacity != 0 || buffer.length != 0) fault("null buffer data with a non-zero capacity or length");
    return;
  }
  if (buffer.length > buffer.capacity) fault("buffer length exceeds its capacity");
}

void free_buffer(EngineBuffer buffer) {
  check_buffer(buffer);
  release(buffer.data, buffer.capacity);
}

OwnedBuffer::OwnedBuffer(EngineBuffer buffer) {
  check_buffer(buffer);
  buffer_ = buffer;
}

OwnedBuffer::~OwnedBuffer() { release(buffer_.data, buffer_.capacity); }

OwnedBuffer::OwnedBuffer(OwnedBuffer&& other) noexcept : buffer_(std::exchange(other.buffer_, empty_buffer())) {}

OwnedBuffer& OwnedBuffer::operator=(OwnedBuffer&& other) noexcept {
  // Without this test a self-move would free the block and then keep the dangling pointer as its
  // own.
  if (this != &other) {
    release(buffer_.data, buffer_.capacity);
    buffer_ = std::exchange(other.buffer_, empty_buffer());
  }
  return *this;
}

std::span<const std::uint8_t> OwnedBuffer::bytes() const {
  if (buffer_.data == nullptr) return {};
  return {buffer_.data, static_cast<std::size_t>(buffer_.length)};
}

std::string OwnedBuffer::text() const {
  auto b = bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

BufferWriter::~BufferWriter() { std::free(data_); }

void BufferWriter::reserve_more(std::size_t extra) {
  // length_ never exceeds capacity_, so the subtraction cannot wrap. Growth at least doubles, with
  // a floor of 64: capacity 64, length 62 and 8 extra bytes give max(70, 128) = 128, while 500
  // extra bytes give 562.
  if (capacity_ - length_ >= extra) return;
  std::size_t wanted = std::max(length_ + extra, std::max<std::size_t>(64, capacity_ * 2));
  auto* grown = static_cast<std::uint8_t*>(std::realloc(data_, wanted));
  if (grown == nullptr) throw std::bad_alloc();
  // Stored only after the null check: a failed realloc leaves the old block valid, and data_ must
  // still point to it for the destructor.
  data_ = grown;
  capacity_ = wanted;
}

void BufferWriter::put_u8(std::uint8_t value) {
  reserve_more(1);
  data_[length_++] = value;
}

void BufferWriter::put_u32(std::uint32_t value) {
  reserve_more(4);
  // Highest byte first, whatever the host's byte order: 0x01020304 is stored as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) data_[length_++] = static_cast<std::uint8_t>(value >> shift);
}

void BufferWriter::put_u64(std::uint64_t value) {
  reserve_more(8);
  for (int shift = 56; shift >= 0; shift -= 8) data_[length_++] = static_cast<std::uint8_t>(value >> shift);
}

void BufferWriter::put_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  reserve_more(bytes.size());
  std::memcpy(data_ + length_, bytes.data(), bytes.size());
  length_ += bytes.size();
}

// Writes the four-byte prefix alone; the caller appends the content itself.
void BufferWriter::put_length(std::size_t length) {
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    fault("length " + std::to_string(length) + " exceeds the signed 32-bit range");
  }
  put_u32(static_cast<std::uint32_t>(length));
}

EngineBuffer BufferWriter::into_buffer() {
  if (length_ == 0) {
    std::free(std::exchange(data_, nullptr));
    capacity_ = 0;
    return empty_buffer();
  }
  // The capacity travels with the block, so it may exceed the length (5 bytes written give
  // capacity 64). Clearing the fields afterwards keeps the destructor from freeing a block that
  // now belongs to the receiver.
  EngineBuffer buffer{capacity_, length_, data_};
  data_ = nullptr;
  capacity_ = 0;
  length_ = 0;
  return buffer;
}

}  // namespace engine::bridge
