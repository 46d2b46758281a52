/*
 * Moves spool bytes between memory and a file descriptor through fixed buffers, retrying
 * interrupted calls and returning other failures as i/o errors. The reader serves bytes from the
 * window `begin_` to `end_` and refills it once it is used up.
 */
#include "api/upload/sync_bootstrap/spool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace engine::api::upload::sync_bootstrap {

Result<void> BufferedFileSpoolWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) {
    // Flushing first keeps the bytes in order, also when a large block then bypasses the buffer.
    ENGINE_TRY_VOID(flush());
    if (bytes.size() >= kBufferSize) return write_all(bytes);
  }
  buffer_.append(bytes);
  return {};
}

Result<void> BufferedFileSpoolWriter::flush() {
  ENGINE_TRY_VOID(write_all(buffer_));
  buffer_.clear();
  return {};
}

Result<void> BufferedFileSpoolWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return EngineError::io(std::error_code(errno, std::generic_category()));
    }
    // `write` may accept only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> BufferedFileReader::read_exact(std::string& out, std::uint64_t length) {
  out.clear();
  return read_append(out, length);
}

Result<void> BufferedFileReader::read_append(std::string& out, std::uint64_t length) {
  const std::uint64_t target = out.size() + length;
  out.reserve(target);
  while (out.size() < target) {
    if (begin_ == end_) {
      ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return EngineError::io(std::error_code(errno, std::generic_category()));
      }
      // The file ended early; `out` keeps the bytes read so far.
      if (n == 0) return EngineError::io("failed to fill whole buffer");
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t take = std::min<std::uint64_t>(end_ - begin_, target - out.size());
    out.append(buffer_.data() + begin_, take);
    begin_ += take;
  }
  return {};
}

}  // namespace engine::api::upload::sync_bootstrap
