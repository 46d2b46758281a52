// The engine's one error value. Every loader returns a result or an EngineError and passes errors upward
// unchanged; only the entry operations turn them into result fields. The display text is what the
// application is given and shows unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace engine {

// The four ways a database file can fail to be reached. The sentences name the Messages database
// unless the error was given the name of another store (see EngineError::in_store).
enum class ChatDbErrorKind { NotFound, NotAFile, PermissionDenied, OpenFailed };

// "the Messages database was not found", ... for `store` "Messages database"; another store's name
// takes its place ("the call history database was not found").
std::string chat_db_sentence(ChatDbErrorKind kind, std::string_view store = "Messages database");

// An error of the SQLite layer: a result code with its message, or a column, type or conversion error
// met while reading a row.
struct SqliteError {
  enum class Kind { Failure, InvalidColumnName, InvalidColumnType, IntegralValueOutOfRange, Utf8, Other };
  Kind kind = Kind::Failure;
  int code = 0;  // extended result code for Failure, else 0
  std::string message;

  static SqliteError failure(int code, std::string message);
  static SqliteError invalid_column_name(std::string_view name);
  static SqliteError invalid_column_type(int index, std::string_view name, std::string_view type);
  static SqliteError out_of_range(int index, std::int64_t value);
  static SqliteError utf8(int index);
  static SqliteError other(std::string message);

  // The layer's own text, without the engine's prefix.
  std::string to_string() const;
};

// The constant type names that log events carry in `error_type`.
inline constexpr std::string_view kEngineErrorType = "engine::error::EngineError";
inline constexpr std::string_view kSqliteErrorType = "engine::db::sqlite::SqliteError";
inline constexpr std::string_view kIoErrorType = "std::io::Error";
inline constexpr std::string_view kJsonErrorType = "engine::json::Error";
inline constexpr std::string_view kImageErrorType = "engine::image::ImageError";
inline constexpr std::string_view kPlistErrorType = "engine::plist::Error";

class EngineError {
 public:
  enum class Kind { Cancelled, Sqlite, ChatDb, SqliteInit, Upload, Serialization, Io, Crypto };

  EngineError() = default;

  static EngineError cancelled();
  static EngineError sqlite(SqliteError error);
  static EngineError chat_db(ChatDbErrorKind kind, std::optional<std::string> cause = std::nullopt);
  static EngineError sqlite_init(std::int32_t code);
  static EngineError upload(std::string text);
  static EngineError serialization(std::string text);
  static EngineError io(std::error_code code);
  static EngineError io(std::string text);
  static EngineError crypto(std::string text);

  Kind kind() const { return kind_; }
  // Payload accessors; each is meaningful only for its own kind.
  ChatDbErrorKind chat_db_kind() const { return chat_db_kind_; }
  const std::optional<std::string>& cause() const { return cause_; }
  const SqliteError& sqlite_error() const { return sqlite_; }
  std::int32_t sqlite_init_code() const { return init_code_; }
  std::error_code io_code() const { return io_code_; }
  const std::string& text() const { return text_; }

  // The same error met while reading the store `name` ("call history database"), so that the text
  // says which file failed: its database sentences name that store, and a SQLite error reads
  // "sqlite error: call history database: ...". Other kinds are returned unchanged.
  EngineError in_store(std::string_view name) &&;
  const std::optional<std::string>& store() const { return store_; }

  // "operation cancelled", a database sentence, or a prefix and the cause ("sqlite error: ...").
  std::string display() const;

 private:
  Kind kind_ = Kind::Cancelled;
  ChatDbErrorKind chat_db_kind_ = ChatDbErrorKind::NotFound;
  std::optional<std::string> cause_;
  SqliteError sqlite_;
  std::int32_t init_code_ = 0;
  std::error_code io_code_;
  std::string text_;
  std::optional<std::string> store_;
};

// Any SQLite-layer error converts to EngineError::Sqlite when passed upward.
inline EngineError to_engine_error(SqliteError error) { return EngineError::sqlite(std::move(error)); }

}  // namespace engine
