/*
 * Finds the Messages database by trying fixed places under HOME, and takes counts from a database
 * whose path the caller gives. Both counts go through count_or_log, which opens the file, runs one
 * query function on the connection and turns a failure into an absent value with one ERROR event.
 * The path checks in open_for_count come first and end silently, so a missing database is not
 * reported as an error.
 */
#include "api/metrics/location.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "db/message/attributed_body.h"
#include "db/util.h"
#include "logging.h"

namespace engine::api::metrics {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "engine::api::metrics";

std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (!home) return {};
  std::string_view value(home);
  // The decoder replaces malformed sequences, so output that differs from the input shows that
  // HOME was not valid UTF-8.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
  // Not valid Unicode: treated as unset.
  if (db::message::attributed_body::decode_utf8_lossy(bytes) != value) return {};
  return std::string(value);
}

// The size of the first candidate the file system answers for, following symbolic links.
std::optional<std::pair<std::string, std::uint64_t>> first_existing_candidate() {
  // The reference is not const so that the winning path can be moved out of the list.
  for (std::string& candidate : chat_db_candidates()) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return std::pair{std::move(candidate), static_cast<std::uint64_t>(st.st_size)};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> count_or_log(const std::string& chat_db_path, std::string_view failure_event,
                                          Result<std::uint64_t> (*query)(db::Connection&)) {
  auto opened = open_for_count(chat_db_path);
  // No value at all means an empty path or a failed stat and stays silent; an error inside the
  // value, tested below, is logged.
  if (!opened) return std::nullopt;
  auto fail = [&]() -> std::optional<std::uint64_t> {
    logging::error(kTarget, failure_event, {{"error_type", kEngineErrorType}});
    return std::nullopt;
  };
  if (!opened->ok()) return fail();
  std::unique_ptr<db::Connection> connection = std::move(*opened).value();
  auto count = query(*connection);
  // The result no longer needs the connection, so it closes before a failure is logged.
  connection.reset();
  if (!count) return fail();
  return *count;
}

Result<std::uint64_t> total_conversations(db::Connection& connection) {
  return query_single_count(connection, "SELECT COUNT(*) FROM chat");
}

// EXISTS makes a message linked to two unfiltered chats count once, where a plain join would count
// it twice. A message with no chat, or only filtered ones, finds no row and is left out.
Result<std::uint64_t> anonymous_metric_messages(db::Connection& connection) {
  auto filter = chat_filter_condition(connection);
  if (!filter) return to_engine_error(filter.error());
  // The filter text refers to the table as chat, so the subquery must join it without an alias.
  const std::string body = "FROM message\nWHERE " + counted_message_condition("message.") +
                           "\n  AND EXISTS (\n"
                           "    SELECT 1 FROM chat_message_join\n"
                           "    JOIN chat ON chat.ROWID = chat_message_join.chat_id\n"
                           "    WHERE chat_message_join.message_id = message.ROWID\n"
                           "      AND " + *filter + "\n"
                           "  )";
  return query_single_count(connection, "SELECT COUNT(*) " + body);
}

}  // namespace

std::vector<std::string> chat_db_candidates() {
  const fs::path home = home_directory();
  return {
      (home / "Library/Messages/chat.db").string(),
      (home / "Library/Application Support/Chat/chat.db").string(),
  };
}

std::string get_effective_chat_db_path() {
  auto found = first_existing_candidate();
  return found ? found->first : std::string();
}

double get_chat_db_size() {
  auto found = first_existing_candidate();
  if (!found) return 0.0;
  // The factor is 2^-20: 3145728 bytes give 3.0.
  return static_cast<double>(found->second) * 9.5367431640625e-07;
}

// The conditions are joined by AND without outer parentheses, so a caller may append another AND,
// but an OR would need parentheses around this text.
std::string counted_message_condition(std::string_view qualifier) {
  const std::string q(qualifier);
  return "COALESCE(" + q + "is_system_message, 0) = 0\n" +
         "AND COALESCE(" + q + "group_action_type, 0) = 0\n" +
         "AND COALESCE(" + q + "item_type, 0) NOT IN (2, 3)\n";
}

db::SqlResult<std::string> chat_filter_condition(db::Connection& connection) {
  auto has = db::util::table_has_column(connection, "chat", "is_filtered");
  if (!has) return has.error();
  // Naming a missing column would make the statement fail to prepare; "1 = 1" filters nothing and
  // still fits after an AND.
  return std::string(*has ? "COALESCE(chat.is_filtered, 0) = 0" : "1 = 1");
}

std::optional<Result<std::unique_ptr<db::Connection>>> open_for_count(const std::string& chat_db_path) {
  using Opened = Result<std::unique_ptr<db::Connection>>;
  if (chat_db_path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(chat_db_path.c_str(), &st) != 0) return std::nullopt;
  if (auto init = db::util::ensure_sqlite_initialized(); !init) return Opened(init.error());
  return db::util::open_read_only_connection(chat_db_path);
}

Result<std::uint64_t> query_single_count(db::Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return to_engine_error(statement.error());
  // SQLite reads an unbound parameter as NULL instead of failing, so SQL with parameters is
  // refused before it runs.
  const int parameters = sqlite3_bind_parameter_count(statement->handle());
  if (parameters != 0)
    return to_engine_error(SqliteError::other("wrong number of parameters passed to query. Got 0, needed " +
                                              std::to_string(parameters)));
  auto row = statement->step();
  if (!row) return to_engine_error(row.error());
  // COUNT(*) without grouping yields a row even for an empty table; this catches other SQL, such
  // as a plain SELECT from an empty table.
  if (!*row) return to_engine_error(SqliteError::other("query returned no rows"));
  auto value = statement->get_int64(0);
  if (!value) return to_engine_error(value.error());
  // The cast below would turn -1 into 18446744073709551615, so a negative value is an error.
  if (*value < 0) return to_engine_error(SqliteError::out_of_range(0, *value));
  return static_cast<std::uint64_t>(*value);
}

std::optional<std::uint64_t> get_total_conversations_for_path(const std::string& chat_db_path) {
  return count_or_log(chat_db_path, "conversation_count_failed", &total_conversations);
}

std::optional<std::uint64_t> get_anonymous_metric_message_count_for_path(const std::string& chat_db_path) {
  return count_or_log(chat_db_path, "anonymous_metric_message_count_failed", &anonymous_metric_messages);
}

}  // namespace engine::api::metrics
