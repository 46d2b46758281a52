// Builder of the macOS call-history store ("CallHistory.storedata"): the Core Data table ZCALLRECORD
// with the columns the system writes, one row per call. Values are given as stored; columns left
// absent are NULL. Raw SQL can damage rows on purpose (a value of the wrong storage class).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pandrel::fixtures {

// Seconds since 2001-01-01 UTC of a Unix-millisecond time, as ZDATE stores it.
double call_date(std::int64_t unix_ms);

struct CallRow {
  std::optional<std::string> unique_id{};  // ZUNIQUE_ID, usually an upper-case UUID
  std::optional<std::string> address{};    // ZADDRESS: a phone number or e-mail address as dialled
  std::optional<double> date{};            // ZDATE: seconds since 2001-01-01 UTC
  std::optional<double> duration{};        // ZDURATION: seconds
  std::optional<std::int64_t> originated{};
  std::optional<std::int64_t> answered{};
  std::optional<std::int64_t> call_type{};  // 1 phone, 8 FaceTime video, 16 FaceTime audio
  std::optional<std::int64_t> call_category{};
  std::optional<std::int64_t> disconnected_cause{};
  std::optional<std::int64_t> handle_type{};  // 2 phone number, 3 e-mail address
  std::optional<std::string> service_provider{};  // "com.apple.Telephony", "com.apple.FaceTime"
  std::optional<std::string> location{};
  std::optional<std::string> name{};
  std::optional<std::string> iso_country_code{};
};

class CallHistoryStore {
 public:
  // Creates the store (and its parent directories), replacing any file there. `with_table` false leaves
  // out ZCALLRECORD (a store the loader cannot query).
  static CallHistoryStore create(const std::filesystem::path& file, bool with_table = true);
  CallHistoryStore(CallHistoryStore&&) noexcept = default;
  CallHistoryStore& operator=(CallHistoryStore&&) noexcept = default;

  // Inserts one call; returns its Z_PK.
  std::int64_t add(const CallRow& row);
  void execute(std::string_view sql);
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  CallHistoryStore(std::filesystem::path path, sqlite3* db) : path_(std::move(path)), db_(db) {}
  std::filesystem::path path_;
  std::unique_ptr<sqlite3, Closer> db_;
  std::int64_t next_pk_ = 1;
};

// home/Library/Application Support/CallHistoryDB/CallHistory.storedata
std::filesystem::path call_history_path(const std::filesystem::path& home);

}  // namespace pandrel::fixtures
