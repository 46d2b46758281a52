// The user's settings: small typed values under string keys, kept in one JSON file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/clock.h"

namespace pandrel::runtime {

// One stored value. Kinds stay apart: a date never reads back as a number, data never as text.
class SettingsValue {
 public:
  using Data = std::vector<std::uint8_t>;
  using Array = std::vector<SettingsValue>;
  using Dictionary = std::map<std::string, SettingsValue>;
  using Storage = std::variant<bool, std::int64_t, double, std::string, Date, Data, Array, Dictionary>;

  SettingsValue(bool v) : v_(v) {}
  SettingsValue(int v) : v_(std::int64_t{v}) {}
  SettingsValue(std::int64_t v) : v_(v) {}
  SettingsValue(double v) : v_(v) {}
  SettingsValue(std::string v) : v_(std::move(v)) {}
  SettingsValue(const char* v) : v_(std::string(v)) {}
  SettingsValue(Date v) : v_(v) {}
  SettingsValue(Data v) : v_(std::move(v)) {}
  SettingsValue(Array v) : v_(std::move(v)) {}
  SettingsValue(Dictionary v) : v_(std::move(v)) {}

  const Storage& storage() const { return v_; }
  template <typename T>
  const T* as() const { return std::get_if<T>(&v_); }

  friend bool operator==(const SettingsValue&, const SettingsValue&) = default;

 private:
  Storage v_;
};

// Failure to read or write the settings file; the store reports it on standard error and keeps
// working from memory (settings are never a reason to stop).
//
// SettingsStore: the typed key-value store behind the program's settings ("onboarding.
// hasCompletedOnboarding", throttle lists, caches). Reads come from memory, refreshed when the file
// changed on disk (another instance or process wrote it). Every write locks the file (flock on a
// lock file beside it), re-reads it, applies the change, writes a temporary file, flushes it to the
// disk, and renames it over the old one, so the file is always either the old or the new whole
// document and concurrent writers in any process never lose each other's keys (runtime/atomic_file.h;
// the file is mode 0600). Under the lock each write first removes the temporary files that writers
// killed mid-write left in the folder. A file that does not parse is moved aside (".corrupt") and the
// store starts empty.
//
// All members are safe from any thread. Typed getters return nothing for a missing key or a value
// of another kind (boolValue: false; integer and doubleValue accept either number kind).
class SettingsStore {
 public:
  struct Options {
    // Called with the temporary file's path after it is written and flushed, before the rename;
    // throwing there abandons the write (tests simulate a crash mid-write with it).
    std::function<void(const std::filesystem::path&)> beforeReplace;
  };

  explicit SettingsStore(std::filesystem::path file);
  SettingsStore(std::filesystem::path file, Options options);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The standard store: "settings.json" under $XDG_CONFIG_HOME/Pandrel (default ~/.config/Pandrel),
  // created on first use. Never destroyed.
  static SettingsStore& standard();
  static std::filesystem::path standardPath();

  std::optional<SettingsValue> object(const std::string& key) const;
  bool contains(const std::string& key) const { return object(key).has_value(); }
  bool boolValue(const std::string& key) const;
  std::optional<std::int64_t> integer(const std::string& key) const;
  std::optional<double> doubleValue(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<Date> date(const std::string& key) const;
  std::optional<SettingsValue::Data> data(const std::string& key) const;
  std::optional<SettingsValue::Array> array(const std::string& key) const;
  std::optional<SettingsValue::Dictionary> dictionary(const std::string& key) const;
  std::vector<std::string> keys() const;

  // Writes go to the file before they return. A write that fails is kept in memory and reported.
  void set(const std::string& key, SettingsValue value);
  void remove(const std::string& key);
  // Applies several changes in one write (nullopt removes the key).
  void update(const std::map<std::string, std::optional<SettingsValue>>& changes);
  // Re-reads the file now (writes are already durable when set() returns).
  void synchronize();

  const std::filesystem::path& path() const { return path_; }

 private:
  void reloadIfChangedLocked() const;
  void writeLocked(const std::map<std::string, std::optional<SettingsValue>>& changes);

  std::filesystem::path path_;
  Options options_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, SettingsValue> values_;
  struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtimeNs = 0, ctimeNs = 0;
    bool exists = false;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  mutable std::optional<FileStamp> loadedStamp_;
};

// JSON form of one value (exposed for tests and tools): every value is an object naming its kind,
// {"bool": true}, {"int": 3}, {"double": 0.5}, {"string": "x"}, {"date": "2026-12-15T11:38:34.250000000Z"},
// {"data": "<base64>"}, {"array": [...]}, {"dictionary": {...}}.
std::string settingsValueToJson(const SettingsValue& value);
std::optional<SettingsValue> settingsValueFromJson(const std::string& json);

}  // namespace pandrel::runtime
