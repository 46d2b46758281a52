/*
 * Builds SQLite call history files for tests. CallHistoryStore::create starts a fresh file with
 * its tables, add inserts one call and returns its key, and execute runs further SQL on the same
 * connection. SQLite errors in these steps surface as std::runtime_error.
 */
#include "testing/call_history_db.h"

#include <stdexcept>

namespace pandrel::fixtures {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE ZCALLRECORD (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZANSWERED INTEGER,
  ZCALLTYPE INTEGER, ZCALL_CATEGORY INTEGER, ZDISCONNECTED_CAUSE INTEGER, ZFACE_TIME_DATA BLOB,
  ZHANDLE_TYPE INTEGER, ZNUMBER_AVAILABILITY INTEGER, ZORIGINATED INTEGER, ZREAD INTEGER,
  ZJUNKCONFIDENCE INTEGER, ZVERIFICATIONSTATUS INTEGER, ZDATE TIMESTAMP, ZDURATION FLOAT,
  ZADDRESS VARCHAR, ZDEVICE_ID VARCHAR, ZISO_COUNTRY_CODE VARCHAR, ZLOCATION VARCHAR, ZNAME VARCHAR,
  ZSERVICE_PROVIDER VARCHAR, ZUNIQUE_ID VARCHAR);
CREATE INDEX ZCALLRECORD_ZDATE_INDEX ON ZCALLRECORD (ZDATE);
)sql";

void exec_call_history_sql(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The message is copied before it is freed, since SQLite allocated it and the exception
    // outlives it.
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error("call history fixture: " + text);
  }
}

}  // namespace

// Converts Unix milliseconds to seconds counted from Unix second 978307200: 978307201500 gives
// 1.5, and earlier times come out negative. Dividing as double keeps the milliseconds.
double call_date(std::int64_t unix_ms) { return static_cast<double>(unix_ms) / 1000.0 - 978307200.0; }

CallHistoryStore CallHistoryStore::create(const std::filesystem::path& file, bool with_table) {
  std::filesystem::create_directories(file.parent_path());
  // Removes the file of an earlier run, whose tables would make the CREATE statements fail.
  std::filesystem::remove(file);
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must still be closed.
    sqlite3_close_v2(raw);
    throw std::runtime_error("call history fixture: cannot create " + file.string());
  }
  CallHistoryStore store(file, raw);
  // Keeps the rollback journal off the disk and skips waiting for writes to reach it.
  exec_call_history_sql(raw, "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;");
  exec_call_history_sql(raw, "CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB)");
  // Without the table the file is still a valid database, but add throws when it prepares its
  // statement.
  if (with_table) exec_call_history_sql(raw, kSchema);
  return store;
}

std::int64_t CallHistoryStore::add(const CallRow& row) {
  sqlite3_stmt* raw = nullptr;
  const char* sql =
      "INSERT INTO ZCALLRECORD (Z_PK, Z_ENT, Z_OPT, ZUNIQUE_ID, ZADDRESS, ZDATE, ZDURATION, ZORIGINATED, ZANSWERED, "
      "ZCALLTYPE, ZCALL_CATEGORY, ZDISCONNECTED_CAUSE, ZHANDLE_TYPE, ZSERVICE_PROVIDER, ZLOCATION, ZNAME, "
      "ZISO_COUNTRY_CODE, ZREAD, ZNUMBER_AVAILABILITY) VALUES (?, 2, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0)";
  if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("call history fixture: ") + sqlite3_errmsg(db_.get()));
  // Finalizes the statement on every way out, including the throw after a failed step.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> s(raw, sqlite3_finalize);
  // In these three helpers an absent value becomes NULL, while an empty string stays an empty
  // text. Indexes count the question marks, not the columns: ZUNIQUE_ID is the fourth column but
  // parameter 2.
  auto text = [&](int i, const std::optional<std::string>& v) {
    if (v) sqlite3_bind_text(raw, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(raw, i);
  };
  auto real = [&](int i, const std::optional<double>& v) {
    if (v) sqlite3_bind_double(raw, i, *v);
    else sqlite3_bind_null(raw, i);
  };
  auto integer = [&](int i, const std::optional<std::int64_t>& v) {
    if (v) sqlite3_bind_int64(raw, i, *v);
    else sqlite3_bind_null(raw, i);
  };
  // The key is used up before the insert runs, so a failed insert leaves a gap.
  const std::int64_t pk = next_pk_++;
  sqlite3_bind_int64(raw, 1, pk);
  text(2, row.unique_id);
  text(3, row.address);
  real(4, row.date);
  real(5, row.duration);
  integer(6, row.originated);
  integer(7, row.answered);
  integer(8, row.call_type);
  integer(9, row.call_category);
  integer(10, row.disconnected_cause);
  integer(11, row.handle_type);
  text(12, row.service_provider);
  text(13, row.location);
  text(14, row.name);
  text(15, row.iso_country_code);
  if (sqlite3_step(raw) != SQLITE_DONE)
    throw std::runtime_error(std::string("call history fixture: ") + sqlite3_errmsg(db_.get()));
  return pk;
}

// The copy supplies the terminating zero that sqlite3_exec needs and a string_view need not have.
void CallHistoryStore::execute(std::string_view sql) { exec_call_history_sql(db_.get(), std::string(sql)); }

std::filesystem::path call_history_path(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "CallHistoryDB" / "CallHistory.storedata";
}

}  // namespace pandrel::fixtures
