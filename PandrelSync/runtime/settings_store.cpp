/*
 * Keeps typed values in a JSON file, with a copy in memory that follows the file. Getters go
 * through object(), which under the mutex compares the file's stamp with the last one loaded and
 * parses the file again only if they differ. Changes go through update() to writeLocked(), which
 * takes a lock file, merges the changes into what is on disk and replaces the file whole. Each
 * value is written as an object naming its kind, so it reads back as the same type. Failures to
 * read or write are printed, not thrown to the caller.
 */
#include "runtime/settings_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "runtime/app_folders.h"
#include "runtime/atomic_file.h"

namespace pandrel::runtime {

namespace {

using nlohmann::json;

// ---- a file descriptor owner -------------------------------------------------------------------

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  // The source is left at -1, so the descriptor is closed once, by its new owner.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Descriptor 0 is a valid one, so the test is for a negative number, not for zero.
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// ---- base64 and dates --------------------------------------------------------------------------

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four 6-bit digits. The two bytes of "hi", 0x68
// and 0x69, give n = 0x686900 and the digits 26, 6 and 36, so the text is "aGk=".
std::string base64Encode(const SettingsValue::Data& data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Adding to i rather than subtracting from size() keeps the unsigned arithmetic from wrapping
  // when data has fewer than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  if (i + 1 == data.size()) {
    const std::uint32_t n = data[i] << 16;
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict inverse of base64Encode: the length must be a multiple of four, and line breaks or other
// characters outside the alphabet fail the whole text. Empty text gives empty data, not nullopt.
std::optional<SettingsValue::Data> base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  SettingsValue::Data out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int d[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the last group. "aG=k" fails because a digit
      // follows padding, and "a===" because its second place must be a digit.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        d[k] = 0;
        ++padding;
      } else {
        if (padding) return std::nullopt;
        d[k] = digit(c);
        if (d[k] < 0) return std::nullopt;
      }
    }
    const std::uint32_t n = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    // One padding character means two bytes in this group, and two mean one byte.
    if (padding < 2) out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n & 0xff));
  }
  return out;
}

// Writes UTC with nine fraction digits, which is the form parseDate reads back without loss of
// nanoseconds.
std::string formatDate(Date date) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 can leave a negative fraction. Half a second
  // before the epoch gives secs 0 and frac -500000000, which becomes secs -1 and frac 500000000,
  // printed as 23:59:59.500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  return buf;
}

std::optional<Date> parseDate(const std::string& text) {
  int year, month, day, hour, minute, second;
  long long frac = 0;
  char fracText[16] = {0};
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%9[0-9]Z", &year, &month, &day, &hour, &minute, &second,
                  fracText) != 7) {
    return std::nullopt;
  }
  std::string digits(fracText);
  // A shorter fraction would be misread: ".25" would count as 25 nanoseconds instead of a quarter
  // of a second.
  if (digits.size() != 9) return std::nullopt;
  frac = std::stoll(digits);
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  const std::time_t secs = timegm(&tm);
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(frac)));
}

// ---- tagged JSON -------------------------------------------------------------------------------

json toJson(const SettingsValue& value) {
  // Visits the stored variant and picks the tag at compile time from its type. Arrays and
  // dictionaries recurse, so nested elements carry tags of their own.
  return std::visit(
      [](const auto& v) -> json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          return {{"bool", v}};
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return {{"int", v}};
        } else if constexpr (std::is_same_v<V, double>) {
          // JSON has no numbers for these, and the library would write them as null, so they are
          // stored as words that fromJson knows.
          if (std::isnan(v)) return {{"double", "nan"}};
          if (std::isinf(v)) return {{"double", v > 0 ? "inf" : "-inf"}};
          return {{"double", v}};
        } else if constexpr (std::is_same_v<V, std::string>) {
          return {{"string", v}};
        } else if constexpr (std::is_same_v<V, Date>) {
          return {{"date", formatDate(v)}};
        } else if constexpr (std::is_same_v<V, SettingsValue::Data>) {
          return {{"data", base64Encode(v)}};
        } else if constexpr (std::is_same_v<V, SettingsValue::Array>) {
          json array = json::array();
          for (const auto& element : v) array.push_back(toJson(element));
          return {{"array", std::move(array)}};
        } else {
          json object = json::object();
          for (const auto& [k, element] : v) object[k] = toJson(element);
          return {{"dictionary", std::move(object)}};
        }
      },
      value.storage());
}

// Accepts an object with exactly one member, whose key names the kind and whose value must have
// the matching JSON type. A mismatch such as {"int":"3"} falls through to the last return and
// gives nullopt.
std::optional<SettingsValue> fromJson(const json& j) {
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  const std::string kind = j.begin().key();
  const json& v = j.begin().value();
  if (kind == "bool" && v.is_boolean()) return SettingsValue(v.get<bool>());
  if (kind == "int" && v.is_number_integer()) return SettingsValue(v.get<std::int64_t>());
  if (kind == "double") {
    // Whole numbers are accepted too, so {"double": 2} reads as 2.0.
    if (v.is_number()) return SettingsValue(v.get<double>());
    if (v == "nan") return SettingsValue(std::nan(""));
    if (v == "inf") return SettingsValue(HUGE_VAL);
    if (v == "-inf") return SettingsValue(-HUGE_VAL);
    return std::nullopt;
  }
  if (kind == "string" && v.is_string()) return SettingsValue(v.get<std::string>());
  if (kind == "date" && v.is_string()) {
    if (auto d = parseDate(v.get<std::string>())) return SettingsValue(*d);
    return std::nullopt;
  }
  if (kind == "data" && v.is_string()) {
    if (auto d = base64Decode(v.get<std::string>())) return SettingsValue(std::move(*d));
    return std::nullopt;
  }
  if (kind == "array" && v.is_array()) {
    SettingsValue::Array array;
    for (const auto& element : v) {
      auto decoded = fromJson(element);
      // One bad element fails the whole array, so a caller never gets a list with silently shifted
      // positions. Dictionaries below follow the same rule.
      if (!decoded) return std::nullopt;
      array.push_back(std::move(*decoded));
    }
    return SettingsValue(std::move(array));
  }
  if (kind == "dictionary" && v.is_object()) {
    SettingsValue::Dictionary dictionary;
    for (const auto& [k, element] : v.items()) {
      auto decoded = fromJson(element);
      if (!decoded) return std::nullopt;
      dictionary.emplace(k, std::move(*decoded));
    }
    return SettingsValue(std::move(dictionary));
  }
  return std::nullopt;
}

// ---- the file ----------------------------------------------------------------------------------

struct Document {
  std::map<std::string, SettingsValue> values;
  // Set when the text is not JSON or has no "values" object; values is then empty.
  bool corrupt = false;
};

Document parseDocument(const std::string& text) {
  Document doc;
  // An empty file counts as a store without values, not as a corrupt one.
  if (text.empty()) return doc;
  // With exceptions off, a syntax error yields a discarded value, tested on the next line.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object() || !j.contains("values") || !j["values"].is_object()) {
    doc.corrupt = true;
    return doc;
  }
  for (const auto& [key, tagged] : j["values"].items()) {
    // One unreadable value does not cost the others.
    if (auto value = fromJson(tagged)) doc.values.emplace(key, std::move(*value));
  }
  return doc;
}

// Reads from the current position to the end of the file. A read may return fewer bytes than asked
// for, so only a return of zero ends the loop.
std::string readAll(int fd) {
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so it is simply repeated.
      if (errno == EINTR) continue;
      throwErrno("read settings");
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

std::string settingsValueToJson(const SettingsValue& value) { return toJson(value).dump(); }

std::optional<SettingsValue> settingsValueFromJson(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return fromJson(j);
}

// ---- SettingsStore -----------------------------------------------------------------------------

SettingsStore::SettingsStore(std::filesystem::path file) : SettingsStore(std::move(file), Options{}) {}

SettingsStore::SettingsStore(std::filesystem::path file, Options options)
    : path_(std::move(file)), options_(std::move(options)) {}

SettingsStore::~SettingsStore() = default;

std::filesystem::path SettingsStore::standardPath() { return AppFolders::configuration() / "settings.json"; }

SettingsStore& SettingsStore::standard() {
  // Allocated and never deleted, so code that runs during program exit can still use the store.
  static auto* store = new SettingsStore(standardPath());
  return *store;
}

// Brings values_ in line with the file; the caller must hold mutex_. It is const because getters
// call it, which is why the cache members are mutable.
void SettingsStore::reloadIfChangedLocked() const {
  FileStamp stamp;
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) {
      std::fprintf(stderr, "pandrel settings: cannot open %s: %s\n", path_.c_str(), std::strerror(errno));
      return;  // keep what memory holds
    }
    // A default stamp, with exists false, stands for a missing file. Memory is cleared the first
    // time the file is found missing, and later calls return here.
    if (loadedStamp_ && *loadedStamp_ == stamp) return;
    values_.clear();
    loadedStamp_ = stamp;
    return;
  }
  struct stat st {};
  // The stamp is taken from the open descriptor, not from the path, so it describes the very file
  // that is read below even if a writer renames a new one into place meanwhile.
  if (::fstat(fd.get(), &st) != 0) return;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.mtimeNs = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  stamp.ctimeNs = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
  if (loadedStamp_ && *loadedStamp_ == stamp) return;
  try {
    Document doc = parseDocument(readAll(fd.get()));
    if (doc.corrupt) {
      std::fprintf(stderr, "pandrel settings: %s does not parse; reading it as empty\n", path_.c_str());
    }
    values_ = std::move(doc.values);
    // Set only after a successful read, so a failed one is tried again on the next call. A corrupt
    // file is stamped too, so its message is not repeated at every read.
    loadedStamp_ = stamp;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pandrel settings: %s\n", e.what());
  }
}

// Merges the changes into the file's current content and replaces the file; the caller must hold
// mutex_. Any exception on the way ends in the catch below, so callers see no error.
void SettingsStore::writeLocked(const std::map<std::string, std::optional<SettingsValue>>& changes) {
  // Used on the values read from disk and, if the write fails, on those in memory. It copies from
  // changes, so it can run twice.
  auto applyTo = [&](std::map<std::string, SettingsValue>& values) {
    for (const auto& [key, value] : changes) {
      if (value) {
        values.insert_or_assign(key, *value);
      } else {
        values.erase(key);
      }
    }
  };
  try {
    // Missing folders are made owner-only, whatever the umask.
    const std::filesystem::path dir = path_.parent_path();
    if (!dir.empty()) AppFolders::ensureFolder(dir);
    // Serialise writers across instances and processes.
    const std::string lockPath = path_.string() + ".lock";
    // The lock sits on a file of its own because each write renames a new file over the settings.
    // A lock on the settings file would stay with the replaced one, and the next writer would lock
    // a different file.
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) throwErrno("open " + lockPath);
    // Blocks until other writers are done. Each open makes its own lock holder, so two stores in
    // one process exclude each other as well. Closing the descriptor at the end of the try block
    // releases it.
    while (::flock(lock.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throwErrno("lock " + lockPath);
    }
    // What writes of processes that were killed mid-write left behind goes before this one.
    removeAbandonedTemporaries(dir.empty() ? std::filesystem::path(".") : dir);

    // Start from what is on disk now, so another writer's keys survive.
    std::map<std::string, SettingsValue> values;
    {
      Fd current(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      if (current) {
        Document doc = parseDocument(readAll(current.get()));
        if (doc.corrupt) {
          std::filesystem::path aside = path_;
          aside += ".corrupt";
          std::fprintf(stderr, "pandrel settings: %s does not parse; moved to %s\n", path_.c_str(), aside.c_str());
          std::error_code ec;
          // Renamed before the new file is written, so the unreadable content stays available
          // under the other name.
          std::filesystem::rename(path_, aside, ec);
        }
        values = std::move(doc.values);
      } else if (errno != ENOENT) {
        // Only a missing file counts as empty. Going on after another error, such as denied
        // permission, would write a file without the keys already there.
        throwErrno("open " + path_.string());
      }
    }
    applyTo(values);

    json doc = {{"version", 1}, {"values", json::object()}};
    for (const auto& [key, value] : values) doc["values"][key] = toJson(value);
    const std::string text = doc.dump(2) + "\n";

    AtomicReplaceOptions replace;
    replace.beforeReplace = options_.beforeReplace;
    if (const std::error_code error = replaceFileAtomically(path_, text, replace)) {
      throw std::system_error(error, "replace " + path_.string());
    }

    // Memory changes only after the replace has succeeded. The reload that follows still runs
    // under the file lock, so it stamps the file just written and not another writer's.
    values_ = std::move(values);
    loadedStamp_.reset();  // the next read stamps the new file
    reloadIfChangedLocked();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pandrel settings: write of %s failed: %s\n", path_.c_str(), e.what());
    applyTo(values_);  // keep the change in memory for this run
  }
}

// Returns a copy made under the mutex, so the result stays valid when another thread changes the
// store. The typed getters call this and must not hold mutex_ themselves, as it is not recursive.
std::optional<SettingsValue> SettingsStore::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  reloadIfChangedLocked();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool SettingsStore::boolValue(const std::string& key) const {
  auto v = object(key);
  const bool* b = v ? v->as<bool>() : nullptr;
  return b && *b;
}

// A double is cut toward zero: 42.9 gives 42 and -2.7 gives -2.
std::optional<std::int64_t> SettingsStore::integer(const std::string& key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  if (auto* i = v->as<std::int64_t>()) return *i;
  if (auto* d = v->as<double>()) {
    // Converting a double outside the 64-bit range is undefined behaviour. The bound lies just
    // under 2^63, about 9.223e18, and NaN and infinities are refused first.
    if (std::isfinite(*d) && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> SettingsStore::doubleValue(const std::string& key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  if (auto* d = v->as<double>()) return *d;
  // Integers beyond 2^53 may be rounded here.
  if (auto* i = v->as<std::int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

// Gives the value only if it holds exactly type T; a missing key and another kind both give
// nullopt.
template <typename T>
static std::optional<T> typed(const std::optional<SettingsValue>& v) {
  if (!v) return std::nullopt;
  if (auto* t = v->as<T>()) return *t;
  return std::nullopt;
}

std::optional<std::string> SettingsStore::string(const std::string& key) const { return typed<std::string>(object(key)); }
std::optional<Date> SettingsStore::date(const std::string& key) const { return typed<Date>(object(key)); }
std::optional<SettingsValue::Data> SettingsStore::data(const std::string& key) const {
  return typed<SettingsValue::Data>(object(key));
}
std::optional<SettingsValue::Array> SettingsStore::array(const std::string& key) const {
  return typed<SettingsValue::Array>(object(key));
}
std::optional<SettingsValue::Dictionary> SettingsStore::dictionary(const std::string& key) const {
  return typed<SettingsValue::Dictionary>(object(key));
}

// The names come out sorted, since values_ is an ordered map.
std::vector<std::string> SettingsStore::keys() const {
  std::lock_guard lock(mutex_);
  reloadIfChangedLocked();
  std::vector<std::string> out;
  for (const auto& [key, value] : values_) out.push_back(key);
  return out;
}

void SettingsStore::set(const std::string& key, SettingsValue value) { update({{key, std::move(value)}}); }

void SettingsStore::remove(const std::string& key) { update({{key, std::nullopt}}); }

// The mutex is held for the whole write, so threads sharing this store wait for each other's disk
// work, getters included.
void SettingsStore::update(const std::map<std::string, std::optional<SettingsValue>>& changes) {
  std::lock_guard lock(mutex_);
  writeLocked(changes);
}

void SettingsStore::synchronize() {
  std::lock_guard lock(mutex_);
  // Dropping the stamp forces a full read even when the file looks unchanged.
  loadedStamp_.reset();
  reloadIfChangedLocked();
}

}  // namespace pandrel::runtime
