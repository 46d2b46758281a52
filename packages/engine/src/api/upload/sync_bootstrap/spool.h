// Byte sinks for the page spool: a buffered writer over a file, and an in-memory one for tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "file_descriptor.h"
#include "result.h"

namespace engine::api::upload::sync_bootstrap {

class SpoolWriter {
 public:
  virtual ~SpoolWriter() = default;
  virtual Result<void> write(std::string_view bytes) = 0;
};

// Appends to a file through a 1 MiB buffer. `flush` must be called before the file is read back;
// write failures surface as EngineError::Io.
class BufferedFileSpoolWriter final : public SpoolWriter {
 public:
  // Takes ownership of an open, writable file descriptor (closed even when construction fails).
  explicit BufferedFileSpoolWriter(FileDescriptor fd) : fd_(std::move(fd)) { buffer_.reserve(kBufferSize); }
  Result<void> write(std::string_view bytes) override;
  Result<void> flush();

 private:
  Result<void> write_all(std::string_view bytes);
  static constexpr size_t kBufferSize = 1 << 20;
  FileDescriptor fd_;
  std::string buffer_;
};

// Reads a spool back front to back through a 1 MiB buffer. Owns the descriptor.
class BufferedFileReader {
 public:
  explicit BufferedFileReader(FileDescriptor fd) : fd_(std::move(fd)) { buffer_.resize(kBufferSize); }
  BufferedFileReader(const BufferedFileReader&) = delete;
  BufferedFileReader& operator=(const BufferedFileReader&) = delete;
  // Replaces `out` with exactly `length` bytes; a short read is an i/o failure.
  Result<void> read_exact(std::string& out, std::uint64_t length);
  // The same, appending to what `out` already holds.
  Result<void> read_append(std::string& out, std::uint64_t length);

 private:
  static constexpr size_t kBufferSize = 1 << 20;
  FileDescriptor fd_;
  std::string buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

class StringSpoolWriter final : public SpoolWriter {
 public:
  Result<void> write(std::string_view bytes) override {
    data.append(bytes);
    return {};
  }
  std::string data;
};

}  // namespace engine::api::upload::sync_bootstrap
