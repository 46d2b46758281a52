/*
 * Builds the engine's error values and turns them into text. Each factory starts from a default
 * EngineError, sets its kind and fills just the payload fields that belong to that kind, so the
 * rest keep their defaults. SQLite errors are made first as SqliteError and then wrapped. A reader
 * of a second store may add its name with in_store before display() picks the sentence by kind.
 */
#include "error.h"

#include <sqlite3.h>

namespace engine {

std::string chat_db_sentence(ChatDbErrorKind kind, std::string_view store) {
  const std::string the_store = "the " + std::string(store);
  switch (kind) {
    case ChatDbErrorKind::NotFound: return the_store + " was not found";
    case ChatDbErrorKind::NotAFile: return the_store + " path is not a file";
    case ChatDbErrorKind::PermissionDenied: return "access to " + the_store + " was denied";
    // Leaves the switch for the general sentence below, which also answers a value outside the
    // enumerators.
    case ChatDbErrorKind::OpenFailed: break;
  }
  return the_store + " could not be opened";
}

SqliteError SqliteError::failure(int code, std::string message) {
  return SqliteError{Kind::Failure, code, std::move(message)};
}

SqliteError SqliteError::invalid_column_name(std::string_view name) {
  return SqliteError{Kind::InvalidColumnName, 0, "invalid column name: " + std::string(name)};
}

// Type Text, index 2 and name guid give "invalid column type Text at index: 2, name: guid".
SqliteError SqliteError::invalid_column_type(int index, std::string_view name, std::string_view type) {
  return SqliteError{Kind::InvalidColumnType, 0,
                     "invalid column type " + std::string(type) + " at index: " + std::to_string(index) +
                         ", name: " + std::string(name)};
}

SqliteError SqliteError::out_of_range(int index, std::int64_t value) {
  return SqliteError{Kind::IntegralValueOutOfRange, 0,
                     "integer " + std::to_string(value) + " out of range at index " + std::to_string(index)};
}

SqliteError SqliteError::utf8(int index) {
  return SqliteError{Kind::Utf8, 0, "invalid utf-8 sequence in column " + std::to_string(index)};
}

SqliteError SqliteError::other(std::string message) { return SqliteError{Kind::Other, 0, std::move(message)}; }

std::string SqliteError::to_string() const {
  // An empty message falls back to SQLite's own text for the code. Other kinds carry code 0, which
  // SQLite would describe as "not an error", so they return their message as it is.
  if (kind == Kind::Failure && message.empty()) return sqlite3_errstr(code);
  return message;
}

EngineError EngineError::cancelled() { return EngineError{}; }

EngineError EngineError::sqlite(SqliteError error) {
  EngineError e;
  e.kind_ = Kind::Sqlite;
  e.sqlite_ = std::move(error);
  return e;
}

// The cause is kept for cause() alone; display() leaves it out.
EngineError EngineError::chat_db(ChatDbErrorKind kind, std::optional<std::string> cause) {
  EngineError e;
  e.kind_ = Kind::ChatDb;
  e.chat_db_kind_ = kind;
  e.cause_ = std::move(cause);
  return e;
}

EngineError EngineError::sqlite_init(std::int32_t code) {
  EngineError e;
  e.kind_ = Kind::SqliteInit;
  e.init_code_ = code;
  return e;
}

EngineError EngineError::upload(std::string text) {
  EngineError e;
  e.kind_ = Kind::Upload;
  e.text_ = std::move(text);
  return e;
}

EngineError EngineError::serialization(std::string text) {
  EngineError e;
  e.kind_ = Kind::Serialization;
  e.text_ = std::move(text);
  return e;
}

EngineError EngineError::io(std::error_code code) {
  EngineError e;
  e.kind_ = Kind::Io;
  e.io_code_ = code;
  // The text is composed here, so display() treats both io overloads alike. ENOENT reads "No such
  // file or directory (os error 2)".
  e.text_ = code.message() + " (os error " + std::to_string(code.value()) + ")";
  return e;
}

// io_code_ stays zero, which reads as no error, so callers must go by kind() and text().
EngineError EngineError::io(std::string text) {
  EngineError e;
  e.kind_ = Kind::Io;
  e.text_ = std::move(text);
  return e;
}

EngineError EngineError::crypto(std::string text) {
  EngineError e;
  e.kind_ = Kind::Crypto;
  e.text_ = std::move(text);
  return e;
}

// Callable only on an rvalue, since it moves the whole error out. A second call replaces the name.
EngineError EngineError::in_store(std::string_view name) && {
  if (kind_ == Kind::Sqlite || kind_ == Kind::ChatDb) store_ = std::string(name);
  return std::move(*this);
}

std::string EngineError::display() const {
  switch (kind_) {
    case Kind::Cancelled: return "operation cancelled";
    case Kind::Sqlite: return "sqlite error: " + (store_ ? *store_ + ": " : std::string()) + sqlite_.to_string();
    case Kind::ChatDb: return store_ ? chat_db_sentence(chat_db_kind_, *store_) : chat_db_sentence(chat_db_kind_);
    case Kind::SqliteInit: return "sqlite init failed: " + std::to_string(init_code_);
    case Kind::Upload: return "upload failed: " + text_;
    case Kind::Serialization: return "serialization failed: " + text_;
    case Kind::Io: return "i/o failure: " + text_;
    case Kind::Crypto: return "crypto failure: " + text_;
  }
  return "operation cancelled";
}

}  // namespace engine
