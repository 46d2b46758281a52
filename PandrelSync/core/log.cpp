/*
 * Turns log calls into finished lines, keeps recent ones in memory and sends each on to standard
 * error or a replacement writer. A caller first has composeLogMessage fill the format, where the
 * privacy class decides whether a value is escaped, hidden or hashed, then hands the text to
 * LogBackend::write. That checks the level, dates and formats the entry, stores it in the ring and
 * outputs the line. The backend's settings and ring sit in one State behind one mutex, which is
 * released before output.
 */
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>

#include "crypto/encoding.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace pandrel {

namespace {

// Indexed by the enumerator's numeric value, so the order must match PandrelLogCategory exactly. A
// swapped pair would still compile and silently mislabel lines.
constexpr std::array<std::string_view, kPandrelLogCategoryCount> kRawValues = {
    "app",           "auth",         "pairing",           "onboarding",  "monetization",   "permissions",
    "keychain",      "network",      "sync-session",      "sync-upload", "sync-download",  "sync-realtime",
    "database",      "analytics",    "search",            "ai",          "agent",          "bookmarks",
    "notes",         "device-management", "ui-inbox",     "ui-thread",   "ui-profile",     "ui-composer",
    "shaders",       "performance",  "updates",           "weekly-wrapped", "birthdays",   "on-this-day",
    "shared-cards",  "shortcut-import",
};

// The salt of "mask.hash" values: random per process, so a masked value cannot be looked up by
// hashing guesses, while equal values within one run still mask alike.
const std::array<std::uint8_t, 32>& maskSalt() {
  static const std::array<std::uint8_t, 32> salt = [] {
    auto random = crypto::random_array<32>();
    if (random.ok()) return *random;
    // The kernel's source failed (it practically never does): fall back to a seeded generator,
    // still unknown outside this process.
    std::array<std::uint8_t, 32> fallback{};
    std::random_device device;
    // Keeps the low byte of each draw, so 32 draws fill the salt.
    for (auto& b : fallback) b = static_cast<std::uint8_t>(device());
    return fallback;
  }();
  return salt;
}

// Hashes the salt first, then the value, and shows only the first 16 of the digest's 32 bytes,
// which is enough to match equal values within a run.
std::string maskHash(std::string_view value) {
  crypto::Sha256 hasher;
  hasher.update(std::span<const std::uint8_t>(maskSalt()));
  hasher.update(value);
  const auto digest = hasher.finish();
  return "<mask.hash: '" + crypto::base64_encode(std::span<const std::uint8_t>(digest.data(), 16)) + "'>";
}

// Goes by the value's own kind; from the conversion it uses only the Boolean flag and the letter.
// Width and flags have no effect: 255 under "%08x" gives "ff", and an integer 3 under "%f" gives
// "3".
std::string renderValue(const LogConversion& c, const LogValue& v) {
  if (c.asBool || v.kind == LogValueKind::boolean) {
    const bool b = v.kind == LogValueKind::boolean ? v.boolean
                                                   : (v.isUnsigned ? v.unsignedValue != 0 : v.signedValue != 0);
    return b ? "true" : "false";
  }
  char buffer[64];
  switch (v.kind) {
    case LogValueKind::text:
      return std::string(v.text);
    case LogValueKind::integer:
      if (c.conversion == 'x' || c.conversion == 'X') {
        // Signed values are widened to 64 bits before the cast, so an int of -1 prints as sixteen
        // f digits.
        std::snprintf(buffer, sizeof buffer, c.conversion == 'x' ? "%" PRIx64 : "%" PRIX64,
                      v.isUnsigned ? v.unsignedValue : static_cast<std::uint64_t>(v.signedValue));
      } else if (v.isUnsigned) {
        std::snprintf(buffer, sizeof buffer, "%" PRIu64, v.unsignedValue);
      } else {
        std::snprintf(buffer, sizeof buffer, "%" PRId64, v.signedValue);
      }
      return buffer;
    case LogValueKind::floating:
      std::snprintf(buffer, sizeof buffer, c.conversion == 'e' ? "%e" : (c.conversion == 'g' ? "%g" : "%f"), v.floating);
      return buffer;
    case LogValueKind::boolean:
      break;
  }
  return {};
}

// The length of the UTF-8 sequence at the start of `text` and the code point it holds, or 0 when
// the bytes there are no well-formed sequence (overlong forms, surrogates, beyond U+10FFFF, cut short).
std::size_t utf8Sequence(std::string_view text, char32_t& codePoint) {
  // `text` must not be empty, since the lead byte is read unchecked. The cast to unsigned keeps
  // bytes from 0x80 up from turning negative in the comparisons.
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  // C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so the lead
  // ranges leave them out.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. E2 80 A8 starts as 2, becomes 0x80, then 0x2028.
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below the three-byte minimum
  // of 0x800, and ED A0 80 decodes to the surrogate 0xD800.
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return length;
}

// A value inserted into a line stays on that line and cannot pass for the program's own text: line
// breaks, tabs, the other control characters (C0, DEL, C1), the Unicode line and paragraph
// separators and bytes that are not UTF-8 are written as escapes (a line feed as \n, ESC as \x1B,
// U+2028 as \u{2028}), and a backslash as \\, so that an escape in a line always stands for one of
// these.
void appendEscaped(std::string& out, std::string_view value) {
  char buffer[16];
  std::size_t i = 0;
  while (i < value.size()) {
    char32_t codePoint = 0;
    const std::size_t length = utf8Sequence(value.substr(i), codePoint);
    if (length == 0) {
      std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(value[i])));
      out += buffer;
      // Skips just the one bad byte, so decoding picks up again at the next one. A cut-off E2 80
      // comes out as \xE2\x80, and valid text after it is kept.
      ++i;
      continue;
    }
    switch (codePoint) {
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (codePoint < 0x20 || codePoint == 0x7F) {
          std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(codePoint));
          out += buffer;
        } else if ((codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028 || codePoint == 0x2029) {
          std::snprintf(buffer, sizeof buffer, "\\u{%04X}", static_cast<unsigned>(codePoint));
          out += buffer;
        } else {
          out.append(value.substr(i, length));
        }
    }
    i += length;
  }
}

// An unset, empty or unrecognised value means info; nullopt is returned only for "off". The match
// is case-sensitive.
std::optional<LogLevel> levelFromEnvironment() {
  const char* value = std::getenv("PANDREL_LOG");
  if (!value || !*value) return LogLevel::info;
  const std::string_view text(value);
  if (text == "debug") return LogLevel::debug;
  if (text == "info") return LogLevel::info;
  if (text == "notice" || text == "default") return LogLevel::notice;
  if (text == "error") return LogLevel::error;
  if (text == "fault") return LogLevel::fault;
  if (text == "off") return std::nullopt;
  return LogLevel::info;
}

void writeToStandardError(std::string_view line) {
  // The newline joins the line in one buffer so that both normally go out in a single write; the
  // loop continues only after a partial write or an interrupting signal.
  std::string buffer(line);
  buffer += '\n';
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::write(STDERR_FILENO, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report it
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// The category must be a declared enumerator, because the index is not checked.
std::string_view rawValue(PandrelLogCategory category) {
  return kRawValues[static_cast<std::size_t>(category)];
}

std::optional<PandrelLogCategory> pandrelLogCategory(std::string_view raw) {
  for (std::size_t i = 0; i < kRawValues.size(); ++i)
    if (kRawValues[i] == raw) return static_cast<PandrelLogCategory>(i);
  return std::nullopt;
}

const std::array<PandrelLogCategory, kPandrelLogCategoryCount>& allPandrelLogCategories() {
  static const auto all = [] {
    std::array<PandrelLogCategory, kPandrelLogCategoryCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<PandrelLogCategory>(i);
    return out;
  }();
  return all;
}

std::string_view levelWord(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "notice";
    case LogLevel::error:
      return "error";
    case LogLevel::fault:
      return "fault";
  }
  // Reached only for a value cast from outside the enumerators.
  return "log";
}

// Copies literal text and replaces conversions left to right: "n=%{public}d t=%{private}s" with 7
// and a token gives "n=7 t=<private>". Surplus values are ignored.
std::string composeLogMessage(std::string_view format, const LogValue* values, std::size_t count) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t index = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char ch = format[i];
    if (ch != '%') {
      out += ch;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    bool ok = true;
    const LogConversion c = detail::parseConversion(format, i, ok);
    if (!ok) {
      // Formats are checked at compile time; anything else is written literally.
      out.append(format.substr(i));
      break;
    }
    // The loop's own increment then lands on the character after the conversion.
    i = c.end - 1;
    // Checked before `values` is touched, so a null pointer is fine when count is 0.
    if (index >= count) {
      out += "<missing>";
      continue;
    }
    // The index advances for private values too, which keeps later values paired with their
    // conversions.
    const LogValue& v = values[index++];
    switch (c.privacy) {
      case LogPrivacy::publicValue:
        if (v.kind == LogValueKind::text && !c.asBool) {
          appendEscaped(out, v.text);
        } else {
          out += renderValue(c, v);
        }
        break;
      case LogPrivacy::privateValue:
        out += "<private>";
        break;
      case LogPrivacy::privateHash:
        // The raw text can be hashed without escaping because only the base64 digest reaches the
        // line.
        out += maskHash(renderValue(c, v));
        break;
    }
  }
  return out;
}

// ---- LogBackend --------------------------------------------------------------------------------

struct LogBackend::State {
  // Guards every other field here.
  mutable std::mutex mutex;
  // Read once, when the backend is first used; later changes to the environment have no effect.
  std::optional<LogLevel> minimum = levelFromEnvironment();
  std::function<void(std::string_view)> writer;
  std::shared_ptr<runtime::Clock> clock = runtime::Clock::system();
  // Oldest entry at the front, newest at the back.
  std::deque<LogEntry> ring;
  std::size_t capacity = 5000;
};

LogBackend::LogBackend() : state_(std::make_unique<State>()) {}

LogBackend& LogBackend::shared() {
  static auto* backend = new LogBackend();  // never destroyed: threads may log during exit
  return *backend;
}

void LogBackend::setMinimumLevel(std::optional<LogLevel> level) {
  std::lock_guard lock(state_->mutex);
  state_->minimum = level;
}

std::optional<LogLevel> LogBackend::minimumLevel() const {
  std::lock_guard lock(state_->mutex);
  return state_->minimum;
}

void LogBackend::setWriter(std::function<void(std::string_view)> writer) {
  std::lock_guard lock(state_->mutex);
  state_->writer = std::move(writer);
}

void LogBackend::setClock(std::shared_ptr<runtime::Clock> clock) {
  std::lock_guard lock(state_->mutex);
  // A null clock restores the system clock, so write can use it unchecked.
  state_->clock = clock ? std::move(clock) : runtime::Clock::system();
}

void LogBackend::setRingCapacity(std::size_t capacity) {
  std::lock_guard lock(state_->mutex);
  state_->capacity = capacity;
  while (state_->ring.size() > capacity) state_->ring.pop_front();
}

std::vector<LogEntry> LogBackend::recentEntries(std::optional<runtime::Date> since) const {
  std::lock_guard lock(state_->mutex);
  std::vector<LogEntry> out;
  // Tests each entry instead of stopping at the first match, since a replaced or adjusted clock
  // can leave dates out of order.
  for (const auto& entry : state_->ring)
    if (!since || entry.date >= *since) out.push_back(entry);
  return out;
}

void LogBackend::clearRing() {
  std::lock_guard lock(state_->mutex);
  state_->ring.clear();
}

bool LogBackend::enabled(LogLevel level) const {
  std::lock_guard lock(state_->mutex);
  return state_->minimum && level >= *state_->minimum;
}

std::string LogBackend::formatLine(const LogEntry& entry) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(entry.date.time_since_epoch()).count();
  std::int64_t secs = ms / 1000;
  std::int64_t frac = ms % 1000;
  // Division truncates toward zero, so dates before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // corrected to -1 s and 999 ms, which prints as 23:59:59.999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[96];  // room for any int the compiler cannot rule out
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac));
  std::string line = stamp;
  line += " [";
  line += entry.subsystem;
  line += ':';
  line += entry.category;
  line += "] ";
  line += levelWord(entry.level);
  line += ' ';
  line += entry.message;
  return line;
}

void LogBackend::write(LogLevel level, std::string_view subsystem, std::string_view category, std::string message) {
  std::function<void(std::string_view)> writer;
  std::string line;
  {
    std::lock_guard lock(state_->mutex);
    // Checked again here although loggers ask enabled() first: the level may have changed since,
    // and write can be called directly.
    if (!state_->minimum || level < *state_->minimum) return;
    // The clock runs with the mutex held, so it must not log or call the backend, or it would
    // deadlock.
    LogEntry entry{state_->clock->date(), std::string(subsystem), std::string(category), level, std::move(message)};
    // Must come before the entry is moved into the ring, which empties its strings.
    line = formatLine(entry);
    // A capacity of 0 stores nothing, but the line is still output.
    if (state_->capacity > 0) {
      if (state_->ring.size() >= state_->capacity) state_->ring.pop_front();
      state_->ring.push_back(std::move(entry));
    }
    // Copied so it can be called after unlocking. A writer may therefore use the backend itself,
    // but it may also run once more after being replaced, and lines from different threads can
    // reach it in another order than the ring's.
    writer = state_->writer;
  }
  if (writer) {
    writer(line);
  } else {
    writeToStandardError(line);
  }
}

}  // namespace pandrel
