#include "runtime/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <random>
#include <utility>

namespace pandrel::runtime {

namespace {

constexpr std::string_view kAtomicFileMarker = ".tmp-";
constexpr std::size_t kAtomicFileRandomDigits = 16;

// Owns one file descriptor.
class AtomicFileDescriptor {
 public:
  explicit AtomicFileDescriptor(int fd) : fd_(fd) {}
  ~AtomicFileDescriptor() { close(); }
  AtomicFileDescriptor(const AtomicFileDescriptor&) = delete;
  AtomicFileDescriptor& operator=(const AtomicFileDescriptor&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; false when close() reported an error (a write that did not reach the file).
  bool close() { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

std::error_code atomicFileLastError() { return {errno, std::generic_category()}; }

// The process's start time from /proc/<pid>/stat, or none when it cannot be read.
std::optional<std::uint64_t> atomicFileStartTicks(::pid_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
  AtomicFileDescriptor in(::open(path, O_RDONLY | O_CLOEXEC));
  if (!in) return std::nullopt;
  char buffer[1024];
  ssize_t length;
  do {
    length = ::read(in.get(), buffer, sizeof buffer - 1);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(length));
  // The command name (field 2) is in parentheses and may hold anything, parentheses too: the fields
  // after it start past the last ')', field 3 first; field 22 is the start time.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  for (int field = 3;; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return std::nullopt;
    if (field == 22) {
      std::uint64_t ticks = 0;
      const auto parsed = std::from_chars(value.data(), value.data() + value.size(), ticks);
      if (parsed.ec != std::errc{} || parsed.ptr != value.data() + value.size()) return std::nullopt;
      return ticks;
    }
    rest.remove_prefix(end);
  }
}

template <typename Number>
bool atomicFileParseDecimal(std::string_view text, Number& out) {
  if (text.empty() || text.size() > 20) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), out);
  return parsed.ec == std::errc{} && parsed.ptr == text.data() + text.size();
}

bool atomicFileIsRandomPart(std::string_view text) {
  if (text.size() != kAtomicFileRandomDigits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The writer a temporary file's name records: its pid, and its start time unless the name is of the
// older form without one; none for any name not of either form.
struct AtomicFileRecordedWriter {
  ::pid_t pid = 0;
  std::optional<std::uint64_t> startTicks;
};

std::optional<AtomicFileRecordedWriter> atomicFileRecordedWriter(std::string_view name) {
  const std::size_t marker = name.rfind(kAtomicFileMarker);
  // A dot, at least one character of the target's name, then the marker.
  if (name.size() < 2 || name.front() != '.' || marker == std::string_view::npos || marker < 2) return std::nullopt;
  std::string_view rest = name.substr(marker + kAtomicFileMarker.size());
  const std::size_t firstDash = rest.find('-');
  if (firstDash == std::string_view::npos) return std::nullopt;
  AtomicFileRecordedWriter writer;
  if (!atomicFileParseDecimal(rest.substr(0, firstDash), writer.pid) || writer.pid <= 0) return std::nullopt;
  rest.remove_prefix(firstDash + 1);
  const std::size_t secondDash = rest.find('-');
  if (secondDash != std::string_view::npos) {
    std::uint64_t start = 0;
    if (!atomicFileParseDecimal(rest.substr(0, secondDash), start)) return std::nullopt;
    writer.startTicks = start;
    rest.remove_prefix(secondDash + 1);
  }
  if (!atomicFileIsRandomPart(rest)) return std::nullopt;
  return writer;
}

// Whether the writer a name records may still be writing. A process that has ended but is not yet
// reaped still counts (its id is not free yet): its files go with a later sweep.
bool atomicFileWriterMayLive(const AtomicFileRecordedWriter& writer) {
  // EPERM: a process of another user has the id; only its start time can tell whether it is the writer.
  if (::kill(writer.pid, 0) != 0 && errno == ESRCH) return false;
  const std::optional<std::uint64_t> startTicks = atomicFileStartTicks(writer.pid);
  if (!startTicks) return ::kill(writer.pid, 0) == 0 || errno != ESRCH;  // unreadable: alive while it exists
  return !writer.startTicks || *writer.startTicks == *startTicks;
}

std::uint64_t atomicFileRandom() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return random();
}

// The name this process gives a temporary file for `target`: with its start time when /proc tells
// it, else in the older form with the pid alone.
std::string atomicFileTemporaryName(const std::filesystem::path& target) {
  const ::pid_t pid = ::getpid();
  const std::string name = target.filename().string();
  if (const std::optional<WriterProcess> self = runningWriterProcess(pid)) {
    return atomicReplaceTemporaryName(name, *self, atomicFileRandom());
  }
  char random[kAtomicFileRandomDigits + 1];
  std::snprintf(random, sizeof random, "%016llx", static_cast<unsigned long long>(atomicFileRandom()));
  return "." + name + std::string(kAtomicFileMarker) + std::to_string(pid) + "-" + random;
}

bool atomicFileWriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<WriterProcess> runningWriterProcess(::pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::uint64_t> startTicks = atomicFileStartTicks(pid);
  if (!startTicks) return std::nullopt;
  return WriterProcess{pid, *startTicks};
}

std::string atomicReplaceTemporaryName(std::string_view targetName, const WriterProcess& writer,
                                       std::uint64_t random) {
  char suffix[kAtomicFileRandomDigits + 1];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
  std::string name = ".";
  name += targetName;
  name += kAtomicFileMarker;
  name += std::to_string(writer.pid) + "-" + std::to_string(writer.startTicks) + "-" + suffix;
  return name;
}

std::error_code replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                                      const AtomicReplaceOptions& options) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  std::filesystem::path temporary;
  int fd = -1;
  // A name another writer holds (however unlikely) is not reused: a new random part is drawn.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temporary = folder / atomicFileTemporaryName(file);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode & 07777);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return atomicFileLastError();
  AtomicFileDescriptor out(fd);
  std::error_code error;
  // fchmod: the bits asked for, not what the umask leaves of them.
  if (::fchmod(out.get(), options.mode & 07777) != 0 || !atomicFileWriteAll(out.get(), bytes) ||
      ::fsync(out.get()) != 0) {
    error = atomicFileLastError();
  }
  if (!out.close() && !error) error = atomicFileLastError();
  if (!error && options.beforeReplace) {
    try {
      options.beforeReplace(temporary);
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
  }
  if (!error && ::rename(temporary.c_str(), file.c_str()) != 0) error = atomicFileLastError();
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  AtomicFileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderFd) ::fsync(folderFd.get());
  return {};
}

std::size_t removeAbandonedTemporaries(const std::filesystem::path& folder) {
  AtomicFileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd) return 0;
  // The stream owns a duplicate, so the descriptor above stays valid for unlinkat.
  const int streamFd = ::dup(folderFd.get());
  if (streamFd < 0) return 0;
  DIR* stream = ::fdopendir(streamFd);
  if (!stream) {
    ::close(streamFd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    const std::optional<AtomicFileRecordedWriter> writer = atomicFileRecordedWriter(name);
    if (!writer) continue;
    struct stat st {};
    if (::fstatat(folderFd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (atomicFileWriterMayLive(*writer)) continue;
    if (::unlinkat(folderFd.get(), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(stream);
  return removed;
}

}  // namespace pandrel::runtime
