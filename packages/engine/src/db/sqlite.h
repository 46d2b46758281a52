// A thin RAII layer over SQLite: a connection, prepared statements with bound parameters, stepping and
// column reads by position or by alias, and a per-connection cache of prepared statements. Every failure
// is returned as a SqliteError; nothing throws.
//
// A Connection and its statements belong to one thread (connections are opened NOMUTEX). Statements,
// cached or not, must not outlive their connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../error.h"
#include "../result.h"

namespace engine::db {

template <typename T>
using SqlResult = Result<T, SqliteError>;

class Connection;

// One prepared statement. Moves, never copies. When it came from the connection's cache it goes back
// there (reset, bindings cleared) on destruction.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* handle() const { return stmt_; }

  // Parameters are numbered from 1.
  SqlResult<void> bind_null(int index);
  SqlResult<void> bind_int64(int index, std::int64_t value);
  SqlResult<void> bind_double(int index, double value);
  SqlResult<void> bind_text(int index, std::string_view value);
  SqlResult<void> bind_blob(int index, std::span<const std::uint8_t> value);

  // Advances to the next row: true when a row is available, false when done.
  SqlResult<bool> step();
  void reset();

  int column_count() const;
  std::string column_name(int index) const;
  // The position of the result column named `alias`, or InvalidColumnName.
  SqlResult<int> column_index(std::string_view alias) const;

  int column_type(int index) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  bool is_null(int index) const { return column_type(index) == SQLITE_NULL; }
  // Strict reads: the stored type must match (an INTEGER column read as text is an InvalidColumnType
  // error), NULL is an error for the non-optional forms.
  SqlResult<std::int64_t> get_int64(int index) const;
  SqlResult<std::optional<std::int64_t>> get_optional_int64(int index) const;
  SqlResult<double> get_double(int index) const;  // INTEGER or FLOAT
  SqlResult<std::optional<double>> get_optional_double(int index) const;
  SqlResult<std::string> get_text(int index) const;  // TEXT only, must be UTF-8
  SqlResult<std::optional<std::string>> get_optional_text(int index) const;
  // The same texts without copying them; valid until the next step or reset.
  SqlResult<std::string_view> get_text_view(int index) const;
  SqlResult<std::optional<std::string_view>> get_optional_text_view(int index) const;
  SqlResult<std::optional<std::vector<std::uint8_t>>> get_optional_blob(int index) const;  // BLOB (or TEXT bytes)
  // Raw bytes of a TEXT or BLOB value without copying; valid until the next step or reset.
  std::span<const std::uint8_t> raw_bytes(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, Connection* cache_owner, std::string cache_key)
      : stmt_(stmt), cache_owner_(cache_owner), cache_key_(std::move(cache_key)) {}
  SqliteError last_error() const;
  void release();
  // The strict reads for a column whose type was already asked.
  SqlResult<std::int64_t> int64_of_type(int index, int type) const;
  SqlResult<std::string_view> text_of_type(int index, int type) const;

  sqlite3_stmt* stmt_ = nullptr;
  Connection* cache_owner_ = nullptr;  // non-null for cached statements
  std::string cache_key_;
};

// Positions of a statement's result columns by alias, resolved once per statement.
class ColumnMap {
 public:
  static SqlResult<ColumnMap> resolve(const Statement& statement, std::initializer_list<std::string_view> aliases);
  int operator[](std::string_view alias) const;  // -1 when absent

 private:
  std::vector<std::pair<std::string, int>> positions_;
};

class Connection {
 public:
  // Opens with sqlite3_open_v2. On failure the error carries SQLite's code and message.
  static SqlResult<std::unique_ptr<Connection>> open(const std::string& path, int flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }

  SqlResult<void> busy_timeout(int milliseconds);
  SqlResult<void> extended_result_codes(bool on);
  void set_prepared_statement_cache_capacity(size_t capacity);
  size_t prepared_statement_cache_capacity() const { return cache_capacity_; }

  // A plain, uncached prepare.
  SqlResult<Statement> prepare(std::string_view sql);
  // A prepare through the statement cache (least recently used statements are finalised first).
  SqlResult<Statement> prepare_cached(std::string_view sql);
  // Runs one or more statements that return no rows.
  SqlResult<void> execute(std::string_view sql);
  // PRAGMA name = value, stepping through any rows the pragma returns.
  SqlResult<void> pragma_update(std::string_view name, std::string_view value);

  SqliteError last_error() const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void return_to_cache(std::string key, sqlite3_stmt* stmt);

  sqlite3* db_ = nullptr;
  size_t cache_capacity_ = 16;
  // Most recently used at the front.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
};

}  // namespace engine::db
