/*
 * Filters log events, renders them as single lines and hands them to the subscriber in force on
 * the calling thread. That is the thread's capture if it has one, else the process-wide
 * subscriber; with neither, events are dropped. Open spans are kept per thread as already rendered
 * text and are written before each message. ScopedCapture and DeferredLog::Scope work by swapping
 * the thread's capture pointer and putting it back, so they must end on the thread where they
 * began, in reverse order. DeferredLog holds lines from other threads until replay() passes them
 * on.
 */
#include "logging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace engine::logging {
namespace {

// A function-local static is built on first use, so logging also works from static initialisers
// elsewhere.
std::mutex& subscriber_mutex() {
  static std::mutex m;
  return m;
}

// Touched only under subscriber_mutex. It owns the object that g_installed points to.
std::shared_ptr<Subscriber>& global_subscriber() {
  static std::shared_ptr<Subscriber> s;
  return s;
}

// Fast check without the lock: a published raw pointer, never cleared once installed.
std::atomic<Subscriber*> g_installed{nullptr};

// Not an owner: the ScopedCapture or DeferredLog behind it must outlive its use here.
thread_local Subscriber* t_capture = nullptr;

struct SpanFrame {
  std::string rendered;  // "name{k=v}" or "name"
};
// Outermost span first, the order in which emit prints them.
thread_local std::vector<SpanFrame> t_spans;

Subscriber* current() {
  if (t_capture) return t_capture;
  // Pairs with the release store in install_subscriber, so a thread that sees the pointer also
  // sees the finished subscriber.
  return g_installed.load(std::memory_order_acquire);
}

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  // The cast matters: tolower is undefined for negative char values, which bytes above 0x7F can
  // be.
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A directive covers its own target and those nested under it: "engine::db" matches
// "engine::db::sqlite" but not "engine::dbx", because the rest must begin with "::".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// With leading_space the first field is set off too, as needed after a message; inside a span's
// braces it is not.
void render_fields(std::string& out, std::initializer_list<Field> fields, bool leading_space) {
  bool first = !leading_space;
  for (const Field& f : fields) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(f.name);
    out.push_back('=');
    f.value.append_to(out);
  }
}

// Does no filtering, so the caller must have asked enabled() first. An Info event within two spans
// reads "09:05:07.042  INFO load{n=3}:read: opened rows=12".
void emit(Subscriber* sub, Level level, std::string_view message, std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(128);
  ShortLocalTime::format_time(line);
  line.push_back(' ');
  line.append(level_label(level));
  line.push_back(' ');
  for (const SpanFrame& frame : t_spans) {
    line.append(frame.rendered);
    line.push_back(':');
  }
  if (!t_spans.empty()) line.push_back(' ');
  line.append(message);
  render_fields(line, fields, true);
  line.push_back('\n');
  sub->write_line(line);
}

class FilteredSubscriber : public Subscriber {
 public:
  // The filter is not changed after construction, so threads can call enabled() at the same time
  // without a lock.
  explicit FilteredSubscriber(Filter filter) : filter_(std::move(filter)) {}
  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }

 private:
  Filter filter_;
};

class StderrSubscriber final : public FilteredSubscriber {
 public:
  using FilteredSubscriber::FilteredSubscriber;
  void write_line(std::string_view line) override {
    // One write per line, so lines from several threads never interleave.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      // A short write goes on from where it stopped; a failed one drops the rest of the line, so
      // an unusable stderr cannot keep the loop running.
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

}  // namespace

// Each label is padded to five characters so that the text after it lines up.
std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "  OFF";
  }
  return "ERROR";
}

void FieldValue::append_to(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // bool needs its own branch, as std::to_string would print 1 or 0.
        if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          // Text goes in without quotes or escapes, so a value with spaces or a newline shows them
          // as they are.
          out.append(v);
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          // Keeps six significant digits: 0.1234567 becomes 0.123457.
          std::snprintf(buf, sizeof buf, "%g", v);
          out.append(buf);
        } else {
          out.append(std::to_string(v));
        }
      },
      value_);
}

// Reads a comma-separated list: "warn, engine::db=debug" gives a default of Warn and a Debug
// directive for engine::db. Blank parts are skipped, but one unreadable part rejects the whole
// text, and so does a text with no directive at all.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(part)) {
          // An empty target marks the default directive, which enabled() uses when no named target
          // matches.
          filter.directives_.push_back({"", *level});
        } else if (valid_target(part) && part.starts_with("engine")) {
          // A bare target turns on everything under it. Every target starts with "engine", so any
          // other bare word is a mistyped level ("verbose"), not a target that would silence the log.
          filter.directives_.push_back({std::string(part), Level::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        // "=debug" fails here, so an empty target cannot come from this form.
        if (!level || !valid_target(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!any) return std::nullopt;
  return filter;
}

// The dereference relies on parse accepting "info".
Filter Filter::info() { return *parse("info"); }

// The longest matching target decides, and of equally long ones the last. With
// "info,engine::db=debug", a Debug event from engine::db::sqlite passes, while one from
// engine::image falls to the Info default and is refused.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (d.target.empty()) {
      // A default never displaces a named match, whatever their order in the text.
      if (!best) best = &d;
      else if (best->target.empty()) best = &d;  // the last default wins
      continue;
    }
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  // Without a default, targets that no directive names are silent.
  if (!best) return false;
  // Relies on the Level values rising with severity. Off is tested separately, both as an event's
  // level and as a directive's.
  return level != Level::Off && best->level != Level::Off && level >= best->level;
}

void ShortLocalTime::format_time_at(std::string& out, std::chrono::system_clock::time_point when,
                                    std::optional<long> utc_offset_seconds) {
  using namespace std::chrono;
  auto since_epoch = when.time_since_epoch();
  std::int64_t total_ns = duration_cast<nanoseconds>(since_epoch).count();
  std::int64_t secs = total_ns / 1'000'000'000;
  std::int64_t ns = total_ns % 1'000'000'000;
  // Division rounds toward zero, so times before the epoch need a borrow. One millisecond before
  // it gives secs 0 and ns -1,000,000, corrected to -1 and 999,000,000, which prints as
  // 23:59:59.999 in UTC.
  if (ns < 0) {
    ns += 1'000'000'000;
    secs -= 1;
  }
  // A missing offset, or one of 26 hours or more either way, leaves the time in UTC.
  if (utc_offset_seconds && *utc_offset_seconds >= -93599 && *utc_offset_seconds <= 93599) secs += *utc_offset_seconds;
  std::int64_t day_secs = secs % 86400;
  // An offset can also carry the time below zero: 3600 seconds with an offset of -7200 gives
  // -3600, wrapped to 82800, or 23:00:00.
  if (day_secs < 0) day_secs += 86400;
  char buf[32];
  // Always twelve characters, with milliseconds cut off rather than rounded. lines_without_time
  // depends on this width.
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", static_cast<int>(day_secs / 3600),
                static_cast<int>(day_secs / 60 % 60), static_cast<int>(day_secs % 60), static_cast<int>(ns / 1'000'000));
  out.append(buf);
}

void ShortLocalTime::format_time(std::string& out) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  std::optional<long> offset;
  // tm_gmtoff is the offset in force at that moment, daylight saving included. If the conversion
  // fails, the time is written in UTC.
  if (localtime_r(&t, &local) != nullptr) offset = local.tm_gmtoff;
  format_time_at(out, now, offset);
}

// The first subscriber stays for good; later calls return false and change nothing.
bool install_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(subscriber_mutex());
  if (global_subscriber()) return false;
  global_subscriber() = std::move(subscriber);
  // Published only after the shared pointer holds the object, so readers without the lock find it
  // owned.
  g_installed.store(global_subscriber().get(), std::memory_order_release);
  return true;
}

void init_engine_logging() {
  static std::once_flag once;
  // Threads that call at the same time wait here until the first has finished.
  std::call_once(once, [] {
    std::optional<Filter> filter;
    const char* value = std::getenv(kFilterEnvironmentVariable);
    // A variable that is set but empty is also unreadable, and gets the note below.
    if (value != nullptr) filter = Filter::parse(value);
    if (!filter) {
      // Said once, before any event: a mistyped level would otherwise silently show only "info".
      if (value != nullptr) {
        std::string note = std::string(kFilterEnvironmentVariable) + ": cannot read \"" + value +
                           "\" (levels: off, error, warn, info, debug, trace; targets as target=level, comma separated);"
                           " logging at info\n";
        (void)!::write(STDERR_FILENO, note.data(), note.size());
      }
      filter = Filter::info();
    }
    // Another subscriber may already be installed; ours is then simply dropped.
    (void)install_subscriber(std::make_shared<StderrSubscriber>(std::move(*filter)));
  });
}

bool enabled(Level level, std::string_view target) {
  Subscriber* sub = current();
  return sub && sub->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Subscriber* sub = current();
  // Checked before any text is built, so a refused event costs no formatting.
  if (!sub || !sub->enabled(level, target)) return;
  emit(sub, level, message, fields);
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  Subscriber* sub = current();
  // A refused span leaves no frame, so events inside it are still logged but without its name.
  if (!sub || !sub->enabled(level, target)) return;
  SpanFrame frame;
  frame.rendered.append(name);
  if (fields.size() > 0) {
    frame.rendered.push_back('{');
    render_fields(frame.rendered, fields, false);
    frame.rendered.push_back('}');
  }
  // Fields are rendered on entry, so the texts they refer to need not outlive the constructor.
  t_spans.push_back(std::move(frame));
  entered_ = true;
}

Span::~Span() {
  // Removes the newest frame, whichever it is, so spans must close in reverse order on the thread
  // that opened them.
  if (entered_ && !t_spans.empty()) t_spans.pop_back();
}

struct ScopedCapture::Impl final : Subscriber {
  explicit Impl(Filter f) : filter(std::move(f)) {}
  bool enabled(Level level, std::string_view target) const override { return filter.enabled(level, target); }
  // There is no lock here, unlike in DeferredLog::Impl, so lines must arrive from one thread at a
  // time.
  void write_line(std::string_view line) override {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(std::move(s));
  }
  Filter filter;
  std::vector<std::string> lines;
};

struct DeferredLog::Impl final : Subscriber {
  bool enabled(Level level, std::string_view target) const override {
    // Asks the final destination, so only lines it would accept are held and replay() need not
    // filter again.
    return destination != nullptr && destination->enabled(level, target);
  }
  void write_line(std::string_view line) override {
    // Several threads may hold a Scope on the same log at once.
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  // Not owned: it must live until the last enabled() or replay() call.
  Subscriber* destination = nullptr;
  std::vector<std::string> spans;  // the owning thread's open spans, rendered
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Fixes the destination and the open spans of the constructing thread; spans it opens later are
// not seen by the scopes. The destination may itself be a capture or another deferred log.
DeferredLog::DeferredLog() : impl_(std::make_unique<Impl>()) {
  impl_->destination = current();
  for (const SpanFrame& frame : t_spans) impl_->spans.push_back(frame.rendered);
}

// Defined here, where Impl is complete, as unique_ptr needs. Lines not replayed by now are lost.
DeferredLog::~DeferredLog() = default;

DeferredLog::Scope::Scope(DeferredLog& log) : previous_(t_capture) {
  // Saved before the clear below, since the thread may have spans of its own. Afterwards its
  // events carry the owner's spans, as if they ran on the owner's thread.
  for (const SpanFrame& frame : t_spans) previous_spans_.push_back(frame.rendered);
  t_capture = log.impl_.get();
  t_spans.clear();
  for (const std::string& rendered : log.impl_->spans) t_spans.push_back(SpanFrame{rendered});
}

DeferredLog::Scope::~Scope() {
  t_capture = previous_;
  // Also drops any frame left from within the scope before the thread's own come back.
  t_spans.clear();
  for (std::string& rendered : previous_spans_) t_spans.push_back(SpanFrame{std::move(rendered)});
}

void DeferredLog::replay() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(impl_->mutex);
    // Taking the lines out under the lock lets the writing happen without it, and a second replay
    // writes only what came since. Each line keeps the time of its event, not of the replay.
    lines.swap(impl_->lines);
  }
  if (impl_->destination == nullptr) return;
  for (const std::string& line : lines) impl_->destination->write_line(line);
}

// An unreadable filter falls back to info without a note. previous_ is read before the body
// replaces t_capture, which lets captures nest.
ScopedCapture::ScopedCapture(std::string_view filter)
    : impl_(std::make_shared<Impl>(Filter::parse(filter).value_or(Filter::info()))), previous_(t_capture) {
  t_capture = impl_.get();
}

ScopedCapture::~ScopedCapture() { t_capture = previous_; }

const std::vector<std::string>& ScopedCapture::lines() const { return impl_->lines; }

std::vector<std::string> ScopedCapture::lines_without_time() const {
  std::vector<std::string> out;
  // Drops the twelve characters of time and the space after them: "09:05:07.042 ERROR failed"
  // becomes "ERROR failed".
  for (const std::string& line : impl_->lines) out.push_back(line.size() > 13 ? line.substr(13) : line);
  return out;
}

bool ScopedCapture::contains(std::string_view text) const {
  // Searches without the time, so digits in the clock cannot match by chance.
  for (const std::string& line : lines_without_time()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace engine::logging
