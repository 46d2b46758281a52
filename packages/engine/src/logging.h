// Structured engine logging: events with a constant snake_case name, a level, a target ("engine::" and
// the module path) and typed fields; spans that name the operation around them. Lines go to standard
// error once `init_engine_logging` has run; before that, events are discarded.
//
// Line format: "HH:MM:SS.mmm LEVEL outer{k=v}:inner: event_name k=v k=v". The target, thread and source
// location are not written. Never log a path, a handle, a name or message text: only counts, durations,
// flags, constant kind words and identifiers of the engine's own making.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace engine::logging {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR": five characters, padded on the left.
std::string_view level_label(Level level);

class FieldValue {
 public:
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FieldValue(T v) {
    if constexpr (std::is_signed_v<T>) value_ = static_cast<std::int64_t>(v);
    else value_ = static_cast<std::uint64_t>(v);
  }
  FieldValue(bool v) : value_(v) {}
  FieldValue(double v) : value_(v) {}
  // Text is borrowed: fields live only for the call that logs them.
  FieldValue(const char* v) : value_(std::string_view(v)) {}
  FieldValue(std::string_view v) : value_(v) {}
  FieldValue(const std::string& v) : value_(std::string_view(v)) {}

  void append_to(std::string& out) const;

 private:
  std::variant<std::int64_t, std::uint64_t, double, bool, std::string_view> value_;
};

struct Field {
  std::string_view name;
  FieldValue value;
};

// Level directives: a default level and per-target levels, comma separated ("info",
// "warn,engine::contacts=debug"). The most specific matching target wins; a target with no level means
// every level; targets match on module-path boundaries.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  static Filter info();
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty for the default
    Level level;
  };
  std::vector<Directive> directives_;
};

// The environment variable carrying the filter directives; unset or unparsable means "info".
inline constexpr const char* kFilterEnvironmentVariable = "PANDREL_ENGINE_LOG";

// The time source of log lines: local wall-clock "HH:MM:SS.mmm". When the local offset cannot be
// determined or is 26 hours or more either way, UTC is used.
struct ShortLocalTime {
  static void format_time(std::string& out);
  // Formats `when` at `utc_offset_seconds`, or in UTC when the offset is absent or out of range.
  static void format_time_at(std::string& out, std::chrono::system_clock::time_point when,
                             std::optional<long> utc_offset_seconds);
};

// Where formatted events go: a filter plus a line sink.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write_line(std::string_view line) = 0;
};

// Installs `subscriber` as the process-wide default. Returns false (and keeps the present one) when a
// subscriber is already installed.
bool install_subscriber(std::shared_ptr<Subscriber> subscriber);

// Installs the engine's subscriber once per process: the filter from the environment, lines to standard
// error. Never fails; later calls, or a call after another subscriber was installed, change nothing.
void init_engine_logging();

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}

// A span names the operation that encloses the events logged on this thread while it lives. Spans nest;
// they must be destroyed in reverse order of creation (stack objects).
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool entered_ = false;
};

// The events of work done on another thread for this one, kept and written later in this thread's
// place. Created on the owning thread, it takes that thread's destination and open spans; a worker
// logs inside a `Scope` (lines are formatted then, with those spans, and kept); the owning thread
// calls `replay` where the work would have logged had it run there, so the log reads the same
// whichever thread did the work and whenever it finished. The owning thread's destination (its
// capture or the process-wide subscriber) must outlive the log. Scopes of several threads may write
// to one log at once; `replay` must not run while any scope is open.
class DeferredLog {
 public:
  DeferredLog();
  ~DeferredLog();
  DeferredLog(const DeferredLog&) = delete;
  DeferredLog& operator=(const DeferredLog&) = delete;

  // While alive on a thread, that thread's events and spans go to the log.
  class Scope {
   public:
    explicit Scope(DeferredLog& log);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Subscriber* previous_;
    std::vector<std::string> previous_spans_;
  };

  // Writes the kept lines to the owning thread's destination, in the order they were logged, and
  // forgets them.
  void replay();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Test support: while alive, every event and span on the constructing thread goes to this capture
// instead of the process-wide subscriber, formatted exactly as the engine formats lines.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view filter = "trace");
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  const std::vector<std::string>& lines() const;
  // Lines without their time stamp ("ERROR event k=v").
  std::vector<std::string> lines_without_time() const;
  // Whether some line (time stamp removed) contains `text`.
  bool contains(std::string_view text) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  Subscriber* previous_ = nullptr;
};

}  // namespace engine::logging
