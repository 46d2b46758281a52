// The stand-in service's state: one SQLite database file, opened once, migrated in code, and used
// by every request handler through one lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace pandrel::devserver {

// A failed SQLite call: the statement or step and SQLite's message.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One prepared statement, finalized when destroyed. Bind positions count from 1. Only used while
// its database's lock is held (Database::locked).
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bindNull(int index);
  Statement& bind(int index, const std::optional<std::string>& text);

  // Advances to the next row; false when there is none. Throws DatabaseError on failure (a broken
  // constraint included).
  bool step();
  // Runs a statement that returns no rows.
  void run();

  std::string text(int column) const;
  std::optional<std::string> optionalText(int column) const;
  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optionalInteger(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Statement prepare(std::string_view sql) const { return Statement(db_, sql); }
  // Runs one or more statements without parameters or results.
  void execute(std::string_view sql) const;
  // Rows changed by the last statement.
  int changes() const;

 private:
  sqlite3* db_;
};

class Database {
 public:
  // Opens (creating when missing) the database at `path` with owner-only permissions, and brings its
  // tables to the current version. Throws DatabaseError when the file cannot be opened or migrated.
  explicit Database(const std::filesystem::path& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs `work` under the database's lock inside one transaction: committed when `work` returns,
  // rolled back when it throws (the exception goes on to the caller).
  template <typename F>
  auto transaction(F&& work) {
    std::lock_guard lock(mutex_);
    Connection connection(db_);
    connection.execute("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(work(connection))>) {
        work(connection);
        connection.execute("COMMIT");
      } else {
        auto result = work(connection);
        connection.execute("COMMIT");
        return result;
      }
    } catch (...) {
      connection.execute("ROLLBACK");
      throw;
    }
  }

  // The schema version the database is at after opening.
  int schemaVersion() const { return version_; }

 private:
  void migrate();

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  int version_ = 0;
};

}  // namespace pandrel::devserver
