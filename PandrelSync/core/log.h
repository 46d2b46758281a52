// The program's logging: one logger per category under the application's subsystem, event lines
// with a privacy class on every value, written to standard error and kept in an in-process ring of
// recent lines that the diagnostics report reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/log_format.h"
#include "runtime/clock.h"

namespace pandrel {

// The application's bundle identifier: the log subsystem (and the keychain service name).
inline constexpr std::string_view kBundleIdentifier = "com.pandrel.Pandrel";

// The shared vocabulary of log categories, in declaration order.
enum class PandrelLogCategory : std::uint8_t {
  app,
  auth,
  pairing,
  onboarding,
  monetization,
  permissions,
  keychain,
  network,
  syncSession,
  syncUpload,
  syncDownload,
  syncRealtime,
  database,
  analytics,
  search,
  ai,
  agent,
  bookmarks,
  notes,
  deviceManagement,
  uiInbox,
  uiThread,
  uiProfile,
  uiComposer,
  shaders,
  performance,
  updates,
  weeklyWrapped,
  birthdays,
  onThisDay,
  sharedCards,
  shortcutImport,
};

inline constexpr std::size_t kPandrelLogCategoryCount = 32;

// The category's raw value ("sync-session").
std::string_view rawValue(PandrelLogCategory category);
// The category whose raw value equals `text` exactly (case-sensitive), or nullopt.
std::optional<PandrelLogCategory> pandrelLogCategory(std::string_view rawValue);
// All categories in declaration order.
const std::array<PandrelLogCategory, kPandrelLogCategoryCount>& allPandrelLogCategories();

// Levels, lowest first. `notice` is the unified-logging "default" level (milestones of a flow).
enum class LogLevel : std::uint8_t { debug, info, notice, error, fault };

// The level's word in a line: "debug", "info", "notice", "error", "fault".
std::string_view levelWord(LogLevel level);

// One value handed to a log call, already reduced to its kind.
struct LogValue {
  LogValueKind kind = LogValueKind::text;
  std::string_view text;
  std::int64_t signedValue = 0;
  std::uint64_t unsignedValue = 0;
  bool isUnsigned = false;
  bool boolean = false;
  double floating = 0;
};

// One written line as the ring keeps it.
struct LogEntry {
  runtime::Date date;
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::notice;
  std::string message;  // the composed message, private values already redacted
};

// Renders `format` with `values`, applying each conversion's privacy class. A public text value is
// inserted with its line breaks, other control characters, line separators and bytes that are not
// UTF-8 escaped (a line feed as \n, ESC as \x1B, U+2028 as \u{2028}, a backslash as \\): whatever a
// value holds, one call writes one line. Exposed for tests.
std::string composeLogMessage(std::string_view format, const LogValue* values, std::size_t count);

// Where lines go: standard error (one write per line, so lines of different threads never mix) and
// the ring of recent entries. One process-wide instance; all members are safe from any thread.
class LogBackend {
 public:
  static LogBackend& shared();

  // Lines below this level are dropped everywhere. Default: from the environment variable
  // "PANDREL_LOG" ("debug", "info", "notice" or "default", "error", "fault", "off"), else info.
  void setMinimumLevel(std::optional<LogLevel> level);  // nullopt: nothing is logged
  std::optional<LogLevel> minimumLevel() const;

  // Replaces standard error as the line output (nullptr restores it). Tests capture lines with it.
  void setWriter(std::function<void(std::string_view line)> writer);
  // The clock that dates entries (default: the system clock).
  void setClock(std::shared_ptr<runtime::Clock> clock);
  // How many entries the ring keeps (default 5000); the oldest go first.
  void setRingCapacity(std::size_t capacity);

  // Entries dated at or after `since`, oldest first; all of them without `since`.
  std::vector<LogEntry> recentEntries(std::optional<runtime::Date> since = std::nullopt) const;
  void clearRing();

  void write(LogLevel level, std::string_view subsystem, std::string_view category, std::string message);
  bool enabled(LogLevel level) const;

  // The text of a line on standard error: date (UTC, milliseconds), [subsystem:category], level word,
  // message.
  static std::string formatLine(const LogEntry& entry);

 private:
  LogBackend();
  struct State;
  std::unique_ptr<State> state_;
};

// A logger for one (subsystem, category) pair. Cheap to copy; create once and reuse. Safe from any
// thread. Every call's format is checked against its values at compile time:
//
//   logger.notice("sync_run_started trace_id=%{public}s trigger=%{public}s", traceId, trigger);
//   logger.error("sync_upload_failed trigger=%{public}s error=%{private}s", trigger, error.what());
class Logger {
 public:
  Logger(std::string_view subsystem, std::string_view category) : subsystem_(subsystem), category_(category) {}

  template <typename... Args>
  void log(LogFormat<std::type_identity_t<Args>...> format, const Args&... values) const {
    emit(LogLevel::notice, format.text(), values...);
  }
  template <typename... Args>
  void notice(LogFormat<std::type_identity_t<Args>...> format, const Args&... values) const {
    emit(LogLevel::notice, format.text(), values...);
  }
  template <typename... Args>
  void info(LogFormat<std::type_identity_t<Args>...> format, const Args&... values) const {
    emit(LogLevel::info, format.text(), values...);
  }
  template <typename... Args>
  void debug(LogFormat<std::type_identity_t<Args>...> format, const Args&... values) const {
    emit(LogLevel::debug, format.text(), values...);
  }
  template <typename... Args>
  void error(LogFormat<std::type_identity_t<Args>...> format, const Args&... values) const {
    emit(LogLevel::error, format.text(), values...);
  }
  template <typename... Args>
  void fault(LogFormat<std::type_identity_t<Args>...> format, const Args&... values) const {
    emit(LogLevel::fault, format.text(), values...);
  }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  template <typename T>
  static LogValue toValue(const T& v) {
    LogValue out;
    using D = std::remove_cvref_t<std::decay_t<T>>;
    if constexpr (std::is_same_v<D, bool>) {
      out.kind = LogValueKind::boolean;
      out.boolean = v;
    } else if constexpr (std::is_integral_v<D>) {
      out.kind = LogValueKind::integer;
      if constexpr (std::is_unsigned_v<D>) {
        out.isUnsigned = true;
        out.unsignedValue = static_cast<std::uint64_t>(v);
      } else {
        out.signedValue = static_cast<std::int64_t>(v);
      }
    } else if constexpr (std::is_floating_point_v<D>) {
      out.kind = LogValueKind::floating;
      out.floating = static_cast<double>(v);
    } else {
      out.kind = LogValueKind::text;
      if constexpr (std::is_pointer_v<T>) {
        out.text = v ? std::string_view(v) : std::string_view("(null)");
      } else {
        out.text = std::string_view(v);
      }
    }
    return out;
  }

  template <typename... Args>
  void emit(LogLevel level, std::string_view format, const Args&... values) const {
    LogBackend& backend = LogBackend::shared();
    if (!backend.enabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      backend.write(level, subsystem_, category_, composeLogMessage(format, nullptr, 0));
    } else {
      const std::array<LogValue, sizeof...(Args)> converted{toValue(values)...};
      backend.write(level, subsystem_, category_, composeLogMessage(format, converted.data(), converted.size()));
    }
  }

  std::string subsystem_;
  std::string category_;
};

// The program's loggers.
struct PandrelLog {
  static constexpr std::string_view subsystem = kBundleIdentifier;
  // The logger of `category` under the application's subsystem.
  static Logger logger(PandrelLogCategory category) { return Logger(subsystem, rawValue(category)); }
};

}  // namespace pandrel

template <>
struct std::hash<pandrel::PandrelLogCategory> {
  std::size_t operator()(pandrel::PandrelLogCategory c) const noexcept {
    return std::hash<std::string_view>()(pandrel::rawValue(c));
  }
};
