#include "database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>

namespace pandrel::devserver {
namespace {

// Each entry brings the database from version i to i + 1. Entries are never edited once landed:
// a change of the schema is a new entry.
constexpr std::array<std::string_view, 1> kMigrations = {
    R"sql(
    CREATE TABLE settings (
      name TEXT PRIMARY KEY,
      value TEXT NOT NULL
    );
    CREATE TABLE accounts (
      user_id TEXT PRIMARY KEY,
      apple_sub TEXT NOT NULL UNIQUE,
      email TEXT,
      created_at_ms INTEGER NOT NULL
    );
    CREATE TABLE devices (
      device_id TEXT PRIMARY KEY,
      user_id TEXT NOT NULL REFERENCES accounts(user_id),
      platform INTEGER NOT NULL,
      device_name TEXT,
      public_key TEXT,
      paired_at_ms INTEGER NOT NULL,
      revoked_at_ms INTEGER,
      last_seen_at_ms INTEGER
    );
    CREATE INDEX devices_by_user ON devices(user_id, paired_at_ms);
    CREATE TABLE refresh_tokens (
      token_hash TEXT PRIMARY KEY,
      user_id TEXT NOT NULL,
      device_id TEXT NOT NULL,
      created_at_ms INTEGER NOT NULL,
      revoked_at_ms INTEGER
    );
    CREATE TABLE pairing_sessions (
      session_id TEXT PRIMARY KEY,
      short_code TEXT NOT NULL UNIQUE,
      confirmation_token TEXT NOT NULL,
      mac_device_id TEXT NOT NULL,
      mac_device_name TEXT,
      mac_public_key TEXT NOT NULL,
      created_at_ms INTEGER NOT NULL,
      expires_at_ms INTEGER NOT NULL,
      claimed_user_id TEXT,
      claimed_device_id TEXT,
      claimed_device_name TEXT,
      claimed_at_ms INTEGER,
      confirmed_at_ms INTEGER
    );
    CREATE TABLE objects (
      object_key TEXT PRIMARY KEY,
      sha256_hex TEXT NOT NULL,
      size INTEGER NOT NULL,
      content_type TEXT NOT NULL,
      stored_at_ms INTEGER NOT NULL
    );
    CREATE TABLE simulated_phone (
      singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
      user_id TEXT NOT NULL,
      device_id TEXT NOT NULL,
      private_key_hex TEXT NOT NULL
    );
    )sql",
};

// SQLite keeps only the latest error per connection, so call this straight after the failing call,
// before another one replaces the message.
[[noreturn]] void failSqlite(sqlite3* db, std::string_view what) {
  throw DatabaseError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

// Only the first statement in `sql` is compiled; text after it is ignored. Use Connection::execute
// for several at once.
Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr) != SQLITE_OK) {
    failSqlite(db, "prepare");
  }
}

Statement::~Statement() { sqlite3_finalize(statement_); }

// SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so a temporary string may be
// bound and the statement run later in the same chain.
Statement& Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    failSqlite(db_, "bind");
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) failSqlite(db_, "bind");
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (sqlite3_bind_null(statement_, index) != SQLITE_OK) failSqlite(db_, "bind");
  return *this;
}

// An empty optional is stored as NULL, while an optional holding "" goes through the text
// overload.
Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bindNull(index);
}

bool Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Anything but a row or the end throws, including a lock still held by another connection after
  // the busy timeout.
  failSqlite(db_, "step");
}

void Statement::run() {
  while (step()) {
  }
}

std::string Statement::text(int column) const {
  // The text is fetched before its length because the fetch may convert the value, and the length
  // has to be that of the converted form. A NULL column reads as "".
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
}

std::optional<std::string> Statement::optionalText(int column) const {
  // The type is asked first: after a conversion by text() SQLite no longer defines it.
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::optional<std::int64_t> Statement::optionalInteger(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

void Connection::execute(std::string_view sql) const {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string what = message ? message : "unknown failure";
    sqlite3_free(message);
    throw DatabaseError("execute: " + what);
  }
}

// Counts INSERT, UPDATE and DELETE only; another kind of statement leaves the earlier count
// standing.
int Connection::changes() const { return sqlite3_changes(db_); }

Database::Database(const std::filesystem::path& path) {
  // Created owner-only: the file holds the token signing secret and the simulated phone's key.
  const mode_t previous = ::umask(077);
  const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  ::umask(previous);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    // SQLite usually hands back a handle even when opening fails, and that handle has to be closed
    // too.
    sqlite3_close(db_);
    db_ = nullptr;
    throw DatabaseError("cannot open " + path.string() + ": " + message);
  }
  try {
    Connection connection(db_);
    // SQLite ignores a change of foreign_keys inside a transaction, so this comes before migrate()
    // begins one.
    connection.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
    sqlite3_busy_timeout(db_, 5000);
    migrate();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the handle is closed here.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Database::~Database() { sqlite3_close(db_); }

void Database::migrate() {
  Connection connection(db_);
  int version = 0;
  {
    Statement query(db_, "PRAGMA user_version");
    if (query.step()) version = static_cast<int>(query.integer(0));
  }
  if (version > static_cast<int>(kMigrations.size())) {
    throw DatabaseError("the database is at version " + std::to_string(version) + ", newer than this program knows");
  }
  // A new file reports version 0, so entry 0 runs and the version becomes 1; at version 1 the loop
  // does nothing.
  for (std::size_t i = static_cast<std::size_t>(version); i < kMigrations.size(); ++i) {
    connection.execute("BEGIN IMMEDIATE");
    try {
      connection.execute(kMigrations[i]);
      // user_version is part of the transaction, so tables and version change together or not at
      // all.
      connection.execute("PRAGMA user_version = " + std::to_string(i + 1));
      connection.execute("COMMIT");
    } catch (...) {
      connection.execute("ROLLBACK");
      throw;
    }
  }
  version_ = static_cast<int>(kMigrations.size());
}

}  // namespace pandrel::devserver
