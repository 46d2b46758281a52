#include "api/upload/sync_bootstrap/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace engine::api::upload::sync_bootstrap {

Result<std::unique_ptr<BufferedFileSpoolWriter>> BufferedFileSpoolWriter::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return EngineError::io(std::error_code(errno, std::generic_category()));
  return std::unique_ptr<BufferedFileSpoolWriter>(new BufferedFileSpoolWriter(fd));
}

BufferedFileSpoolWriter::~BufferedFileSpoolWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> BufferedFileSpoolWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) {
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
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return EngineError::io(std::error_code(errno, std::generic_category()));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace engine::api::upload::sync_bootstrap
