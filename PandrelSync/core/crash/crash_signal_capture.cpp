#include "core/crash/crash_signal_capture.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <typeinfo>

namespace pandrel::crash::CrashSignalCapture {

namespace {

constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;
constexpr std::string_view kHeader = "PANDREL-CRASH-RECORD 1";

// Everything the handlers touch, prepared before they can run.
char gRecordPath[PATH_MAX];
struct sigaction gPrevious[kSignals.size()];
char gScopes[2][kScopeCapacity];
std::atomic<std::size_t> gScopeLengths[2];
std::atomic<int> gActiveScope{-1};
std::atomic<bool> gInstalled{false};
std::atomic<bool> gRecording{false};  // the first crash writes; any later one only dies
std::terminate_handler gPreviousTerminate = nullptr;
stack_t gPreviousStack{};
std::unique_ptr<char[]> gAlternateStack;
constexpr std::size_t kAlternateStackSize = 64 * 1024;

// ---- async-signal-safe writing ----

void put(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}
void put(int fd, std::string_view text) { put(fd, text.data(), text.size()); }

void putDecimal(int fd, long long value) {
  char digits[24];
  int i = sizeof digits;
  const bool negative = value < 0;
  unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    digits[--i] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits[--i] = '-';
  put(fd, digits + i, sizeof digits - static_cast<std::size_t>(i));
}

void putHex(int fd, std::uint64_t value) {
  char digits[18];
  int i = sizeof digits;
  do {
    digits[--i] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  digits[--i] = 'x';
  digits[--i] = '0';
  put(fd, digits + i, sizeof digits - static_cast<std::size_t>(i));
}

// One line of text with line breaks turned into blanks, at most `limit` bytes.
void putLine(int fd, const char* text, std::size_t limit) {
  char chunk[256];
  std::size_t used = 0;
  for (std::size_t i = 0; text[i] != '\0' && i < limit; ++i) {
    const char c = text[i];
    chunk[used++] = (c == '\n' || c == '\r') ? ' ' : c;
    if (used == sizeof chunk) {
      put(fd, chunk, used);
      used = 0;
    }
  }
  put(fd, chunk, used);
}

void writeRecord(std::string_view kind, int signal, const void* address, const char* exceptionType,
                 const char* exceptionWhat) {
  const int fd = ::open(gRecordPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  put(fd, kHeader);
  put(fd, "\nkind ");
  put(fd, kind);
  put(fd, "\nsignal ");
  putDecimal(fd, signal);
  if (address != nullptr) {
    put(fd, "\naddress ");
    putHex(fd, reinterpret_cast<std::uintptr_t>(address));
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  put(fd, "\ntime ");
  putDecimal(fd, now.tv_sec);
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  for (int i = 0; i < count; ++i) {
    put(fd, "\nframe ");
    putHex(fd, reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  if (exceptionType != nullptr) {
    put(fd, "\nexception_type ");
    putLine(fd, exceptionType, 512);
  }
  if (exceptionWhat != nullptr) {
    put(fd, "\nexception_what ");
    putLine(fd, exceptionWhat, 4096);
  }
  const int scope = gActiveScope.load(std::memory_order_acquire);
  if (scope >= 0) {
    put(fd, "\nscope ");
    put(fd, gScopes[scope], gScopeLengths[scope].load(std::memory_order_acquire));
  }
  put(fd, "\nend\n");
  ::fsync(fd);
  ::close(fd);
}

void restoreSignals() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &gPrevious[i], nullptr);
}

void onSignal(int signal, siginfo_t* info, void*) {
  if (!gRecording.exchange(true)) {
    const bool fault = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
    writeRecord("signal", signal, fault && info != nullptr ? info->si_addr : nullptr, nullptr, nullptr);
  }
  // Die as the process would have without us: the default action, raised again. A fault raised by
  // the hardware repeats when the handler returns; a sent signal is raised once more.
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

void onTerminate() {
  if (!gRecording.exchange(true)) {
    const char* type = nullptr;
    const char* what = nullptr;
    if (std::type_info* current = abi::__cxa_current_exception_type()) type = current->name();
    if (std::exception_ptr error = std::current_exception()) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& exception) {
        what = exception.what();
        writeRecord("terminate", SIGABRT, nullptr, type, what);
      } catch (...) {
        writeRecord("terminate", SIGABRT, nullptr, type, nullptr);
      }
    } else {
      writeRecord("terminate", SIGABRT, nullptr, nullptr, nullptr);
    }
  }
  std::abort();
}

std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

std::optional<std::uint64_t> parseHex(std::string_view text) {
  if (text.size() < 3 || text.size() > 18 || text.substr(0, 2) != "0x") return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text.substr(2)) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::optional<long long> parseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  long long value = 0;
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace

bool install(const std::filesystem::path& recordFile, bool catchTerminate) {
  const std::string path = recordFile.string();
  if (path.size() + 1 > sizeof gRecordPath) return false;
  if (gInstalled.exchange(true)) return false;
  std::memcpy(gRecordPath, path.c_str(), path.size() + 1);
  gRecording.store(false);

  // Load the unwinder now: its first use may allocate, which a signal handler must not.
  void* warm[2];
  (void)::backtrace(warm, 2);

  if (!gAlternateStack) gAlternateStack = std::make_unique<char[]>(kAlternateStackSize);
  stack_t stack{};
  stack.ss_sp = gAlternateStack.get();
  stack.ss_size = kAlternateStackSize;
  ::sigaltstack(&stack, &gPreviousStack);

  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction action{};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kSignals[i], &action, &gPrevious[i]);
  }
  gPreviousTerminate = catchTerminate ? std::set_terminate(onTerminate) : nullptr;
  return true;
}

void uninstall() {
  if (!gInstalled.load()) return;
  restoreSignals();
  if (gPreviousTerminate != nullptr) std::set_terminate(gPreviousTerminate);
  gPreviousTerminate = nullptr;
  gInstalled.store(false);
}

bool isInstalled() { return gInstalled.load(); }

void publishScope(std::string_view json) {
  const int active = gActiveScope.load(std::memory_order_relaxed);
  const int next = active == 0 ? 1 : 0;
  if (json.size() > kScopeCapacity) {
    gActiveScope.store(-1, std::memory_order_release);
    return;
  }
  std::memcpy(gScopes[next], json.data(), json.size());
  gScopeLengths[next].store(json.size(), std::memory_order_release);
  gActiveScope.store(next, std::memory_order_release);
}

std::optional<CrashRecord> parseRecord(std::string_view bytes) {
  CrashRecord record;
  bool first = true;
  bool ended = false;
  bool haveSignal = false;
  while (!bytes.empty() && !ended) {
    const auto newline = bytes.find('\n');
    const std::string_view line = bytes.substr(0, newline);
    bytes = newline == std::string_view::npos ? std::string_view() : bytes.substr(newline + 1);
    if (first) {
      if (line != kHeader) return std::nullopt;
      first = false;
      continue;
    }
    const auto space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (key == "end") {
      ended = true;
    } else if (key == "kind") {
      if (value != "signal" && value != "terminate") return std::nullopt;
      record.kind = value;
    } else if (key == "signal") {
      const auto number = parseDecimal(value);
      if (!number || *number <= 0 || *number > 64) return std::nullopt;
      record.signal = static_cast<int>(*number);
      haveSignal = true;
    } else if (key == "address") {
      record.faultAddress = parseHex(value);
    } else if (key == "time") {
      if (auto seconds = parseDecimal(value)) record.time = static_cast<double>(*seconds);
    } else if (key == "frame") {
      if (auto address = parseHex(value)) record.frames.push_back(*address);
    } else if (key == "exception_type") {
      record.exceptionType = demangle(std::string(value));
    } else if (key == "exception_what") {
      record.exceptionMessage = std::string(value);
    } else if (key == "scope") {
      nlohmann::json scope = nlohmann::json::parse(value, nullptr, false);
      if (scope.is_object()) record.scope = std::move(scope);
    }
  }
  if (!ended || record.kind.empty() || !haveSignal) return std::nullopt;
  return record;
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "SIG" + std::to_string(signal);
  }
}

std::string signalDescription(int signal) {
  switch (signal) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating-point exception";
    case SIGABRT: return "Aborted";
    default: return "Signal " + std::to_string(signal);
  }
}

}  // namespace pandrel::crash::CrashSignalCapture
