/*
 * Wraps the SQLite C API in owning types that report failures as SqlResult values. A Connection
 * owns the database handle and a list of idle compiled statements; it hands out Statement objects,
 * which are bound, stepped and read column by column. A Statement from prepare is finalized when
 * it is destroyed, while one from prepare_cached goes back to its connection's list, so that
 * connection must still exist at that moment. Column reads are strict about the stored type, and
 * text is checked to be valid UTF-8. Views and spans of column data are valid only until the
 * statement is stepped, reset or destroyed.
 */
#include "sqlite.h"

#include <cstring>

namespace engine::db {
namespace {

// Supplies the type word for the column type errors below; SQLITE_NULL falls into the default
// case.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Whether the eight bytes at `s` are all ASCII.
bool ascii8(const unsigned char* s) {
  std::uint64_t word;
  // Copied with memcpy because the address may not be aligned for a 64-bit read.
  std::memcpy(&word, s, sizeof word);
  // The mask picks the top bit of each byte, which is set only outside ASCII, so byte order does
  // not matter.
  return (word & 0x8080808080808080ull) == 0;
}

// Decodes each sequence to its code point, because the bit patterns alone would let bad forms
// through. C3 BC gives 3, then (3 << 6) | 0x3C = 0xFC, which is valid. C0 80 decodes to 0, which
// is too small for two bytes, and ED A0 80 decodes to the surrogate 0xD800; both are rejected.
// Empty input is valid.
bool valid_utf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && ascii8(s + i)) {  // most text is ASCII: eight bytes per step
      i += 8;
      continue;
    }
    unsigned char c = s[i];
    size_t len;
    std::uint32_t cp;
    if (c < 0x80) { i++; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below from
    // reading past the buffer.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; k++) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

Statement::~Statement() { release(); }

// The source is left without a statement, so its destructor does nothing and the handle is
// released once.
Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), cache_owner_(other.cache_owner_), cache_key_(std::move(other.cache_key_)) {
  other.stmt_ = nullptr;
  other.cache_owner_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be given up before its handle is overwritten, or it would
    // leak. The self-check above keeps this from destroying the very statement being moved.
    release();
    stmt_ = other.stmt_;
    cache_owner_ = other.cache_owner_;
    cache_key_ = std::move(other.cache_key_);
    other.stmt_ = nullptr;
    other.cache_owner_ = nullptr;
  }
  return *this;
}

// Ends ownership in one of two ways, depending on whether the statement came from the cache. It
// may be called again, since the handle is null afterwards.
void Statement::release() {
  if (!stmt_) return;
  if (cache_owner_) {
    // An idle statement must not keep a read open, and a reset alone leaves the old bindings in
    // place, so both calls are needed before the next user gets it.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cache_owner_->return_to_cache(std::move(cache_key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_owner_ = nullptr;
}

// SQLite keeps the error on the connection, not on the statement, so this must be read before
// another call on the same connection replaces it.
SqliteError Statement::last_error() const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  return SqliteError::failure(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// Returns from the enclosing function on failure, so it fits only Statement members whose result
// type can hold a SqliteError.
#define ENGINE_SQLITE_CHECK(call)                 \
  do {                                            \
    if ((call) != SQLITE_OK) return last_error(); \
  } while (0)

// Parameter positions start at 1 in the bind functions, whereas column indexes in the getters
// start at 0.
SqlResult<void> Statement::bind_null(int index) {
  ENGINE_SQLITE_CHECK(sqlite3_bind_null(stmt_, index));
  return {};
}

SqlResult<void> Statement::bind_int64(int index, std::int64_t value) {
  ENGINE_SQLITE_CHECK(sqlite3_bind_int64(stmt_, index, value));
  return {};
}

SqlResult<void> Statement::bind_double(int index, double value) {
  ENGINE_SQLITE_CHECK(sqlite3_bind_double(stmt_, index, value));
  return {};
}

SqlResult<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the statement is stepped.
  ENGINE_SQLITE_CHECK(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return {};
}

SqlResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  ENGINE_SQLITE_CHECK(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
  return {};
}

// True means a row is ready to read, false means the statement has finished, and anything else,
// including a busy database, becomes an error.
SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return last_error();
}

// Bindings survive a reset. The return code is dropped because it repeats the failure of the last
// step, which step has already reported.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

// The match is exact and case-sensitive, and the first of several columns with the same name wins.
SqlResult<int> Statement::column_index(std::string_view alias) const {
  int n = column_count();
  for (int i = 0; i < n; i++) {
    const char* name = sqlite3_column_name(stmt_, i);
    if (name && alias == name) return i;
  }
  return SqliteError::invalid_column_name(alias);
}

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

SqlResult<std::int64_t> Statement::get_int64(int index) const { return int64_of_type(index, column_type(index)); }

SqlResult<std::optional<std::int64_t>> Statement::get_optional_int64(int index) const {
  // The column's type is asked once: these reads run for every column of a million rows.
  const int type = column_type(index);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto v = int64_of_type(index, type);
  if (!v) return v.error();
  return std::optional<std::int64_t>{*v};
}

// Refuses other types instead of letting SQLite convert them: the text '12' is an error here, not
// 12. The caller passes the type it has already fetched.
SqlResult<std::int64_t> Statement::int64_of_type(int index, int type) const {
  if (type != SQLITE_INTEGER) return SqliteError::invalid_column_type(index, column_name(index), type_name(type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

SqlResult<double> Statement::get_double(int index) const {
  int type = column_type(index);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, index);
  // Whole numbers may be stored as integers in a column without REAL affinity, so a stored 2 is
  // accepted and read as 2.0.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  return SqliteError::invalid_column_type(index, column_name(index), type_name(type));
}

SqlResult<std::optional<double>> Statement::get_optional_double(int index) const {
  if (is_null(index)) return std::optional<double>{};
  auto v = get_double(index);
  if (!v) return v.error();
  return std::optional<double>{*v};
}

SqlResult<std::string> Statement::get_text(int index) const {
  auto view = get_text_view(index);
  if (!view) return view.error();
  return std::string(*view);
}

// The view points into SQLite's own buffer; use get_text for a copy that outlives the row.
SqlResult<std::string_view> Statement::get_text_view(int index) const { return text_of_type(index, column_type(index)); }

SqlResult<std::optional<std::string>> Statement::get_optional_text(int index) const {
  auto view = get_optional_text_view(index);
  if (!view) return view.error();
  if (!*view) return std::optional<std::string>{};
  return std::optional<std::string>{std::in_place, **view};
}

SqlResult<std::optional<std::string_view>> Statement::get_optional_text_view(int index) const {
  const int type = column_type(index);
  // NULL is an empty optional, not an error, while a wrong type or invalid UTF-8 still fails.
  if (type == SQLITE_NULL) return std::optional<std::string_view>{};
  auto view = text_of_type(index, type);
  if (!view) return view.error();
  return std::optional<std::string_view>{*view};
}

SqlResult<std::string_view> Statement::text_of_type(int index, int type) const {
  if (type != SQLITE_TEXT) return SqliteError::invalid_column_type(index, column_name(index), type_name(type));
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  // The length is asked after the text pointer, so it counts the bytes of the UTF-8 form just
  // fetched.
  int n = sqlite3_column_bytes(stmt_, index);
  if (!valid_utf8(p, static_cast<size_t>(n))) return SqliteError::utf8(index);
  if (n == 0) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

SqlResult<std::optional<std::vector<std::uint8_t>>> Statement::get_optional_blob(int index) const {
  int type = column_type(index);
  if (type == SQLITE_NULL) return std::optional<std::vector<std::uint8_t>>{};
  // Text is accepted as well and returned as its bytes, without the UTF-8 check.
  if (type != SQLITE_BLOB && type != SQLITE_TEXT)
    return SqliteError::invalid_column_type(index, column_name(index), type_name(type));
  auto bytes = raw_bytes(index);
  return std::optional<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// Gives the column's bytes without a type error or a copy. NULL and a zero-length value both yield
// an empty span, so callers that need to tell them apart have to ask is_null.
std::span<const std::uint8_t> Statement::raw_bytes(int index) const {
  const void* p = column_type(index) == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt_, index))
                                                    : sqlite3_column_blob(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  if (!p || n <= 0) return {};
  return {static_cast<const std::uint8_t*>(p), static_cast<size_t>(n)};
}

// Looks up the column positions once, so that reading rows needs no search through the statement's
// column names. The first alias missing from the result set fails the whole call.
SqlResult<ColumnMap> ColumnMap::resolve(const Statement& statement, std::initializer_list<std::string_view> aliases) {
  ColumnMap map;
  for (std::string_view alias : aliases) {
    auto index = statement.column_index(alias);
    if (!index) return index.error();
    map.positions_.emplace_back(std::string(alias), *index);
  }
  return map;
}

// Returns -1 for an alias that was not passed to resolve.
int ColumnMap::operator[](std::string_view alias) const {
  for (const auto& [name, pos] : positions_) {
    if (name == alias) return pos;
  }
  return -1;
}

SqlResult<std::unique_ptr<Connection>> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and the message belongs to it.
    // The error is therefore built before the handle is closed.
    SqliteError error = SqliteError::failure(db ? sqlite3_extended_errcode(db) : rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return error;
  }
  return std::unique_ptr<Connection>(new Connection(db));
}

// Idle statements are finalized before the handle is closed. If a statement from prepare is still
// alive, sqlite3_close_v2 delays the real close until that one is finalized.
Connection::~Connection() {
  for (auto& entry : cache_) sqlite3_finalize(entry.second);
  cache_.clear();
  sqlite3_close_v2(db_);
}

SqliteError Connection::last_error() const {
  return SqliteError::failure(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

SqlResult<void> Connection::busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return last_error();
  return {};
}

// Errors built by last_error carry the extended code whatever this is set to, since they ask for
// it explicitly.
SqlResult<void> Connection::extended_result_codes(bool on) {
  if (sqlite3_extended_result_codes(db_, on ? 1 : 0) != SQLITE_OK) return last_error();
  return {};
}

void Connection::set_prepared_statement_cache_capacity(size_t capacity) {
  cache_capacity_ = capacity;
  // The front holds the most recently returned statement, so shrinking drops those idle longest. A
  // capacity of 0 empties the cache.
  while (cache_.size() > cache_capacity_) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return last_error();
  // Blank or comment-only SQL compiles without an error but yields no statement.
  if (!stmt) return SqliteError::other("empty statement");
  return Statement(stmt, nullptr, {});
}

// Takes a matching statement out of the cache while it is in use. A nested call with the same SQL
// therefore compiles a second one instead of disturbing the first, and both may later sit in the
// cache under the same key. The key is the exact SQL text, so a difference in spacing is a miss.
SqlResult<Statement> Connection::prepare_cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      cache_.erase(it);
      return Statement(stmt, this, std::string(sql));
    }
  }
  sqlite3_stmt* stmt = nullptr;
  // The persistent flag tells SQLite that the statement will be kept for a long time and reused.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return last_error();
  if (!stmt) return SqliteError::other("empty statement");
  return Statement(stmt, this, std::string(sql));
}

// Takes ownership of the handle. With a capacity of 2, returning a third statement puts it in
// front and finalizes the one at the back.
void Connection::return_to_cache(std::string key, sqlite3_stmt* stmt) {
  if (cache_capacity_ == 0) {
    sqlite3_finalize(stmt);
    return;
  }
  cache_.emplace_front(std::move(key), stmt);
  while (cache_.size() > cache_capacity_) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

SqlResult<void> Connection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string owned(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    SqliteError error = SqliteError::failure(sqlite3_extended_errcode(db_), err ? err : sqlite3_errstr(rc));
    // The message was allocated by SQLite, so it is released with sqlite3_free, and only after the
    // error has been built from it.
    sqlite3_free(err);
    return error;
  }
  return {};
}

SqlResult<void> Connection::pragma_update(std::string_view name, std::string_view value) {
  std::string sql = "PRAGMA " + std::string(name) + " = " + std::string(value);
  auto stmt = prepare(sql);
  if (!stmt) return stmt.error();
  while (true) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) break;
  }
  return {};
}

}  // namespace engine::db
