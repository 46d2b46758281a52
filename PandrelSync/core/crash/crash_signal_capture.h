// Catching a crash as it happens: handlers for the fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) and, when asked, std::terminate, that write a small crash record to a file named in
// advance and then let the process die as it would have.
//
// The handlers only use memory prepared by install(): the record's path, an alternate signal stack
// (so a stack overflow is caught too) and two buffers holding the newest scope as JSON text, which
// the reporter publishes after every change (the handler writes the one last completed). They
// allocate nothing and call only async-signal-safe functions (open, write, fsync, close,
// clock_gettime, sigaction, raise), except for the stack walk (backtrace): its first call opens the
// unwinder's library under the dynamic loader's lock (a crash while another thread loads a library
// would hang there), so install() makes that call.
//
// The record is text: "PANDREL-CRASH-RECORD 1", then lines "kind signal|terminate", "signal N",
// "address 0x...", "time SECONDS", "frame 0x..." (innermost first), for std::terminate
// "exception_type MANGLED" and "exception_what TEXT", then "scope JSON" and a last line "end".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pandrel::crash::CrashSignalCapture {

// The largest scope text the handlers keep (a longer one is left out of the record).
inline constexpr std::size_t kScopeCapacity = 128 * 1024;

// Installs the handlers, writing to `recordFile` (mode 0600) when one fires. Once per process at a
// time: false when already installed or when the path is too long.
bool install(const std::filesystem::path& recordFile, bool catchTerminate);
// Restores the handlers that were there before install() (a clean exit).
void uninstall();
bool isInstalled();

// Makes `json` the scope the next crash record carries. Called by one thread at a time.
void publishScope(std::string_view json);

struct CrashRecord {
  std::string kind;  // "signal" or "terminate"
  int signal = 0;
  std::optional<std::uint64_t> faultAddress;
  double time = 0;  // seconds since 1970
  std::vector<std::uint64_t> frames;
  std::optional<std::string> exceptionType;     // demangled
  std::optional<std::string> exceptionMessage;  // what()
  std::optional<nlohmann::json> scope;
};

// The record in `bytes`; none for a record that is foreign or cut short (no "end").
std::optional<CrashRecord> parseRecord(std::string_view bytes);

// "SIGSEGV" and "Segmentation fault" for 11, and so on for the signals above; "SIG<n>" and
// "Signal <n>" for others.
std::string signalName(int signal);
std::string signalDescription(int signal);

}  // namespace pandrel::crash::CrashSignalCapture
